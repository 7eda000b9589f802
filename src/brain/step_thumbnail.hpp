#pragma once
// The small JPEG previews of a step's screen: the one sent to a phone (at most 270 pixels wide,
// quality 60) and the one a step card on the page shows (the middle of the screen cut to the card's
// thumbnail box, at two device pixels per CSS pixel). Blocking jobs (decoding, scaling and
// encoding): run them on the blocking pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "brain/step_event.hpp"

namespace yelt::brain {

inline constexpr std::uint32_t kThumbnailWidth = 270;
inline constexpr std::uint64_t kMaxDecodedPixels = 64'000'000;
// The card's thumbnail box in CSS pixels. Its image is made at the page's device pixels per CSS
// pixel: sharp on every screen, and drawn as it is, since scaling every visible thumbnail again on
// each frame the transcript moves was most of what a step cost the page.
inline constexpr std::uint32_t kCardBoxWidth = 72;
inline constexpr std::uint32_t kCardBoxHeight = 104;
inline constexpr int kCardThumbnailQuality = 75;

// Decoded pixels, 4 bytes each (R, G, B, and a byte that is ignored).
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgbx;
};

// The least size a decoded image is needed at, for an image of the given full size.
using NeededSize = std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t width,
                                                                         std::uint32_t height)>;

// JPEG, 8-bit PNG or WebP, told apart by the bytes; nothing for any other format (unrecognised) and
// for images above 64 megapixels, which are refused from their headers before any pixel is decoded.
// With `needed`, a JPEG comes out as small as the decoder's own scaling (in eighths) allows while
// keeping at least that size: fewer pixels to decode and to hold. Other formats keep their size.
[[nodiscard]] std::optional<DecodedImage> decode_image(std::span<const std::uint8_t> bytes,
                                                       NeededSize needed = nullptr);

// The thumbnail's size for a `width` x `height` screen: never enlarged.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width,
                                                                     std::uint32_t height);

// Nothing when any stage fails (bad base64, no image, encoder error).
[[nodiscard]] std::optional<StepThumbnail> make_step_thumbnail(std::string_view screenshot_b64);

// The part of a `width` x `height` screen that the card shows: the box's shape, as large as fits
// (the card crops the screen to fill its box, keeping the middle).
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> card_crop_size(std::uint32_t width,
                                                                     std::uint32_t height);

// The card's box in device pixels at `device_pixel_ratio` (taken between 1 and 4).
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> card_thumbnail_size(
    double device_pixel_ratio);

// That part, scaled down to the box in device pixels (never enlarged), as JPEG of quality 75;
// nothing when any stage fails.
[[nodiscard]] std::optional<StepThumbnail> make_card_thumbnail(std::string_view screenshot_b64,
                                                               double device_pixel_ratio);

}  // namespace yelt::brain
