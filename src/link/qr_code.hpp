#pragma once
// Turns a text into a QR code image that the page can show as it is: a PNG data URL of the
// symbol with its quiet zone, at least 360 pixels wide.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace yelt::link {

inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
// The smallest side of the image in pixels; the module size is the least that reaches it.
inline constexpr int kQrMinImageSide = 360;
// Light modules around the symbol on every side.
inline constexpr int kQrQuietZone = 4;

// A square 8-bit greyscale image: dark modules 0, everything else 255, row after row.
struct QrImage {
    int side = 0;
    int module_pixels = 0;
    std::vector<std::uint8_t> pixels;
};

// The text's bytes as a QR symbol at error-correction level M (the smallest version that holds
// them, the level never raised), laid out with its quiet zone. Errors: "qr encode failed: {}".
[[nodiscard]] std::expected<QrImage, std::string> render_qr(std::string_view text);

// The PNG file of a greyscale image. Errors: "png encode failed: {}".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_grey_png(
    const QrImage& image);

// "data:image/png;base64," and the PNG of render_qr(text), or the error of either step.
// Keeps no state; any thread.
[[nodiscard]] std::expected<std::string, std::string> qr_data_url(std::string_view text);

}  // namespace yelt::link
