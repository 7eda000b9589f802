#pragma once
// One output file of a task (a screenshot taken, a file shared), as the page and the phone see it.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_value.hpp"

namespace yelt::json {
class Writer;
}

namespace yelt::brain {

inline constexpr std::string_view kArtifactImage = "image";
inline constexpr std::string_view kArtifactFile = "file";

struct Artifact {
    std::string kind;  // "image" or "file"
    std::string name;
    std::optional<std::string> text;  // nothing fills it
    std::optional<std::string> mime;
    std::optional<std::uint64_t> size;
    std::optional<std::string> transfer_id;
    std::optional<std::string> path;
    friend bool operator==(const Artifact&, const Artifact&) = default;
};

// Field by field in declared order, absent fields left out (the "task://done" payload).
void write_artifact(json::Writer& writer, const Artifact& artifact);
// As a JSON object value, keys in byte order (the "task.result" and "task://error" payloads).
[[nodiscard]] json::Value artifact_to_value(const Artifact& artifact);

}  // namespace yelt::brain
