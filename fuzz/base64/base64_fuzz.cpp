// The public base64 decoder's two forms against the strict decoder: the input is read as a text,
// and both the portable and (where the processor has AVX2) the wide decoder must take exactly the
// texts that the strict one takes, give the same bytes, and write nothing past their capacity.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "driver/fuzz_check.hpp"

namespace {

using namespace yelt;

constexpr std::uint8_t kMarker = 0xa5;

void check(std::optional<std::size_t> (*decoder)(std::string_view, std::uint8_t*),
           std::string_view text,
           const std::expected<std::vector<std::uint8_t>, std::string>& strict) {
    const std::size_t capacity = base64::decoded_capacity(text.size());
    std::vector<std::uint8_t> out(capacity + 32, kMarker);
    const auto size = decoder(text, out.data());
    FUZZ_CHECK(size.has_value() == strict.has_value(), text);
    for (std::size_t i = capacity; i < out.size(); ++i)
        FUZZ_CHECK(out[i] == kMarker, "wrote past its capacity");
    if (!size) return;
    out.resize(*size);
    FUZZ_CHECK(out == *strict, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto strict = base64::decode(text);
    check(base64::detail::decode_public_portable, text, strict);
    if (base64::detail::has_wide_decoder()) check(base64::detail::decode_public_wide, text, strict);
    return 0;
}
