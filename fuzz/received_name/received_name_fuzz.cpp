// The name and place of a file a phone sends. The first byte picks the longest name the folder
// allows and the attempt number, the rest is the offered name; the whole input is also read as an
// offer. Properties: the cleaned name is one non-empty file name (no separator, character below
// U+0020 or reserved character, not "." or "..", no dot at either end) that stays in the
// received-files folder; cleaning keeps valid UTF-8 valid; every candidate name fits the limit,
// keeps UTF-8 valid, stays one file name in the folder and differs from the others.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "common/json_reader.hpp"
#include "common/text.hpp"
#include "driver/fuzz_check.hpp"
#include "link/file_receive.hpp"

namespace {

using namespace yelt;
namespace fs = std::filesystem;

bool is_one_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return false;
    const fs::path folder("/received");
    const fs::path placed = (folder / fs::path(std::string(name))).lexically_normal();
    return placed.parent_path() == folder && placed.filename() == fs::path(std::string(name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view offered = fuzz::as_text(data + 1, size - 1);
    const std::size_t name_max = 24 + data[0] % 232;  // 24..255
    const unsigned attempt = data[0] / 16;

    const std::string cleaned = link::clean_received_name(offered);
    FUZZ_CHECK(is_one_name(cleaned), cleaned);
    for (unsigned char c : cleaned)
        FUZZ_CHECK(c >= 0x20 && std::string_view("\\\"*:<>?|").find(static_cast<char>(c)) ==
                                    std::string_view::npos,
                   cleaned);
    FUZZ_CHECK(cleaned.front() != '.' && cleaned.back() != '.', cleaned);
    if (text::is_valid_utf8(offered)) FUZZ_CHECK(text::is_valid_utf8(cleaned), cleaned);

    std::set<std::string> seen;
    for (unsigned n : {0u, 1u, attempt + 2, 999u}) {
        const std::string candidate = link::candidate_name(cleaned, n, name_max);
        FUZZ_CHECK(candidate.size() <= name_max, candidate);
        FUZZ_CHECK(is_one_name(candidate), candidate);
        if (text::is_valid_utf8(cleaned)) FUZZ_CHECK(text::is_valid_utf8(candidate), candidate);
        FUZZ_CHECK(seen.insert(candidate).second, candidate);
    }

    if (auto payload = json::parse(fuzz::as_text(data, size))) {
        if (auto offer = link::read_transfer_offer(*payload)) {
            // An empty offered name is kept as it is; cleaning turns it into the default name.
            const json::Value* name = payload->find("name");
            FUZZ_CHECK(
                offer->name.empty() == (name && name->as_string() && name->as_string()->empty()),
                fuzz::as_text(data, size));
            FUZZ_CHECK(is_one_name(link::clean_received_name(offer->name)), offer->name);
        }
    }
    return 0;
}
