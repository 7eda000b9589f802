#pragma once
// Finds a key given twice in one object of a strict JSON text. A parsed Value keeps only the last
// of such keys, so a reader that must refuse them looks at the text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yelt::json {

struct RepeatedKey {
    // The member names (array elements: their index) from the top down to the object that holds
    // the key twice; empty for the top-level object.
    std::vector<std::string> path;
    std::string key;
};

// The first key given twice in one object, in document order; none when there is none or the text
// is not strict JSON.
[[nodiscard]] std::optional<RepeatedKey> find_repeated_key(std::string_view text);

// Every repetition of a key in one object, in document order (a key given three times is there
// twice); empty when there is none or the text is not strict JSON.
[[nodiscard]] std::vector<RepeatedKey> find_repeated_keys(std::string_view text);

}  // namespace yelt::json
