#pragma once
// What a desktop action produced when it succeeded: machine-readable data and, for some kinds, a
// file for the user.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json_value.hpp"

namespace yelt::desktop_io {

// A file whose whole content the action holds (a screenshot).
struct InMemoryFile {
    std::string name;
    std::string mime;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const InMemoryFile&, const InMemoryFile&) = default;
};

// A file on disk, read by whoever delivers it when it needs the bytes.
struct OnDiskFile {
    std::string path;  // as the action gave it
    std::string name;
    std::string mime;
    std::uint64_t size = 0;  // the length when the action ran
    friend bool operator==(const OnDiskFile&, const OnDiskFile&) = default;
};

using OutcomeFile = std::variant<InMemoryFile, OnDiskFile>;

struct ActionOutcome {
    std::optional<json::Value> data;  // an object when present
    std::optional<OutcomeFile> file;
    friend bool operator==(const ActionOutcome&, const ActionOutcome&) = default;
};

}  // namespace yelt::desktop_io
