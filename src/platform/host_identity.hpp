#pragma once
// What names this machine and its user: the device's default display name and the key of the
// encrypted fallback for secrets are made from these values. Each is nullopt when it is not set
// or not valid UTF-8.

#include <optional>
#include <string>

namespace yelt::platform {

struct HostIdentity {
    std::optional<std::string> computer_name;       // COMPUTERNAME
    std::optional<std::string> host_name_variable;  // HOSTNAME
    std::optional<std::string> host_name;           // the system's host name
    std::optional<std::string> machine_id;          // the machine's stable id (/etc/machine-id)
    std::optional<std::string> user_name;           // USERNAME, else USER
    std::optional<std::string> profile_dir;         // USERPROFILE, else HOME
};

}  // namespace yelt::platform
