#pragma once
// The small JPEG previews of a step's screen: the one sent to a phone (at most 270 pixels wide,
// quality 60) and the one a step card on the page shows (the middle of the screen cut to the card's
// thumbnail box, at two device pixels per CSS pixel). A screenshot is decoded once for all the
// previews a step needs. Blocking jobs (decoding, scaling and encoding): run them on the blocking
// pool. Screenshots come from phones too, so decoding is bounded: in pixels, and for JPEG in
// progressive scans (each of which can cost a pass over the whole image for a few bytes of file).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "brain/step_event.hpp"

namespace yelt::brain {

inline constexpr std::uint32_t kThumbnailWidth = 270;
// An 8K screen (7680 x 4320); larger images are refused from their headers.
inline constexpr std::uint64_t kMaxDecodedPixels = 7680ull * 4320;
// Progressive JPEGs of more scans are refused (TurboJPEG's own scan limit).
inline constexpr std::uint32_t kMaxJpegScans = 500;
// The card's thumbnail box in CSS pixels. Its image is made at the page's device pixels per CSS
// pixel: sharp on every screen, and drawn as it is, since scaling every visible thumbnail again on
// each frame the transcript moves was most of what a step cost the page.
inline constexpr std::uint32_t kCardBoxWidth = 72;
inline constexpr std::uint32_t kCardBoxHeight = 104;
inline constexpr int kCardThumbnailQuality = 75;

// Decoded pixels, 4 bytes each (R, G, B, and a byte that is ignored), with the size of the image
// they were decoded from (larger when the decoder scaled it down).
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgbx;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
};

// The least size a decoded image is needed at, for an image of the given full size.
using NeededSize = std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t width,
                                                                         std::uint32_t height)>;

// JPEG, PNG (every bit depth and colour type, brought to 8-bit RGB) or WebP, told apart by the
// bytes; nothing for any other format (unrecognised), for images above kMaxDecodedPixels, which are
// refused from their headers before any pixel is decoded, and for JPEGs of more than kMaxJpegScans
// scans, counted before any is decoded. With `needed`, a JPEG comes out as small as the decoder's
// own scaling (in eighths) allows while keeping at least that size: fewer pixels to decode and to
// hold. Other formats keep their size. Once `stop` is requested a PNG stops between rows (nothing).
[[nodiscard]] std::optional<DecodedImage> decode_image(std::span<const std::uint8_t> bytes,
                                                       NeededSize needed = nullptr,
                                                       std::stop_token stop = {});

// The number of scans (start-of-scan markers) in a JPEG, found by walking its markers as libjpeg
// reads them and skipping the coded data; the count stops at `limit` + 1, and a marker the walk
// cannot follow counts as `limit` + 1 too. Counting takes microseconds where decoding the scans
// could take seconds.
[[nodiscard]] std::uint32_t jpeg_scan_count(std::span<const std::uint8_t> bytes,
                                            std::uint32_t limit);

// The thumbnail's size for a `width` x `height` screen: never enlarged.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width,
                                                                     std::uint32_t height);

// The part of a `width` x `height` screen that the card shows: the box's shape, as large as fits
// (the card crops the screen to fill its box, keeping the middle).
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> card_crop_size(std::uint32_t width,
                                                                     std::uint32_t height);

// The card's box in device pixels at `device_pixel_ratio` (taken between 1 and 4).
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> card_thumbnail_size(
    double device_pixel_ratio);

// Which previews of one screenshot a step needs.
struct ThumbnailsWanted {
    bool phone = false;                // the phone's, for a task a phone started
    std::optional<double> card_ratio;  // the page card's, at this device pixel ratio
};

struct StepThumbnails {
    std::optional<StepThumbnail> phone;
    std::optional<StepThumbnail> card;
};

// The wanted previews from one decode of the screenshot, each absent when it cannot be made (bad
// base64, no image, encoder error) or once `stop` is requested:
// - the phone's: the whole screen at thumbnail_size, JPEG of quality 60;
// - the card's: the card_crop_size middle of the screen, scaled down to the card's box in device
//   pixels (never enlarged), JPEG of quality 75.
// A JPEG is decoded only as large as the larger of the two needs (see decode_image).
[[nodiscard]] StepThumbnails make_step_thumbnails(std::string_view screenshot_b64,
                                                  ThumbnailsWanted wanted,
                                                  std::stop_token stop = {});

// The phone's preview alone.
[[nodiscard]] std::optional<StepThumbnail> make_step_thumbnail(std::string_view screenshot_b64);

// The card's preview alone.
[[nodiscard]] std::optional<StepThumbnail> make_card_thumbnail(std::string_view screenshot_b64,
                                                               double device_pixel_ratio);

}  // namespace yelt::brain
