#pragma once
// The small JPEG preview of a step's screen sent to a phone: at most 270 pixels wide, quality 60.
// A blocking job (decoding, scaling and encoding): run it on the blocking pool.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "brain/step_event.hpp"

namespace yelt::brain {

inline constexpr std::uint32_t kThumbnailWidth = 270;
inline constexpr std::uint64_t kMaxDecodedPixels = 64'000'000;

// Decoded pixels, 4 bytes each (R, G, B, and a byte that is ignored).
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgbx;
};

// JPEG, 8-bit PNG or WebP, told apart by the bytes; nothing for any other format (unrecognised) and
// for images above 64 megapixels, which are refused from their headers before any pixel is decoded.
[[nodiscard]] std::optional<DecodedImage> decode_image(std::span<const std::uint8_t> bytes);

// The thumbnail's size for a `width` x `height` screen: never enlarged.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width,
                                                                     std::uint32_t height);

// Nothing when any stage fails (bad base64, no image, encoder error).
[[nodiscard]] std::optional<StepThumbnail> make_step_thumbnail(std::string_view screenshot_b64);

}  // namespace yelt::brain
