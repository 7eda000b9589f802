/*
 * Fills one HostIdentity from environment variables, gethostname() and /etc/machine-id. Each value
 * passes through usable(), so a missing source or text that is not valid UTF-8 leaves only that
 * field empty.
 */
#include "platform/linux/system_host_identity.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/text.hpp"

namespace yelt::platform_linux {
namespace {

std::optional<std::string> usable(std::optional<std::string> value) {
    if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return usable(std::string(value));
}

std::optional<std::string> host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // The last byte is kept from gethostname, so the zeroed buffer still ends in a terminator when
    // a long name is cut.
    if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    return usable(std::string(buffer));
}

// The id stays the same when the machine is renamed or its address changes.
std::optional<std::string> machine_id() {
    std::ifstream in("/etc/machine-id");
    if (!in) return std::nullopt;
    std::stringstream content;
    content << in.rdbuf();
    std::string id(text::trim(content.str()));
    if (id.empty()) return std::nullopt;
    return usable(std::move(id));
}

}  // namespace

platform::HostIdentity read_host_identity() {
    platform::HostIdentity host;
    host.computer_name = env("COMPUTERNAME");
    host.host_name_variable = env("HOSTNAME");
    host.host_name = host_name();
    host.machine_id = machine_id();
    // USERNAME wins whenever it is set: if it is not UTF-8 the field stays empty and USER is not
    // tried; the same holds for USERPROFILE over HOME.
    host.user_name = std::getenv("USERNAME") ? env("USERNAME") : env("USER");
    host.profile_dir = std::getenv("USERPROFILE") ? env("USERPROFILE") : env("HOME");
    return host;
}

}  // namespace yelt::platform_linux
