/*
 * Turns text into a QR code and then into a PNG data URL. render_qr encodes the text, adds a
 * quiet-zone border and scales each module to a whole-pixel square, giving a side of at least
 * kQrMinImageSide. encode_grey_png writes that one-byte-per-pixel grey raster as PNG in memory.
 * qr_data_url chains the two and stops at the first error.
 */
#include "link/qr_code.hpp"

#include <fmt/format.h>
#include <png.h>
#include <qrcodegen.hpp>

#include <algorithm>
#include <exception>

#include "common/base64.hpp"

namespace yelt::link {

namespace {

// The encoder picks numeric, alphanumeric or byte mode for a text; its text API stops at a NUL
// byte, so a text holding one goes in as raw bytes.
std::vector<qrcodegen::QrSegment> segments_of(std::string_view text) {
    // Without a NUL the text API can pick the mode; the std::string copy supplies the terminator
    // that a string_view lacks.
    if (text.find('\0') == std::string_view::npos)
        return qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    return {qrcodegen::QrSegment::makeBytes(bytes)};
}

}  // namespace

std::expected<QrImage, std::string> render_qr(std::string_view text) {
    // A text that fits no version up to 40 makes the encoder throw; the catch turns that, or any
    // other std::exception, into an error.
    try {
        // The level stays M even where a larger one would fit the same version.
        auto code = qrcodegen::QrCode::encodeSegments(
            segments_of(text), qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        const int modules = code.getSize() + 2 * kQrQuietZone;
        // Ceiling division, never below 1: with 33 modules and a minimum side of 300, scale = (300
        // + 32) / 33 = 10, so the side is 330.
        const int scale = std::max(1, (kQrMinImageSide + modules - 1) / modules);
        QrImage image;
        image.side = modules * scale;
        image.module_pixels = scale;
        // Everything starts white (255), and only dark modules are painted black, so the quiet
        // zone needs no drawing.
        image.pixels.assign(static_cast<std::size_t>(image.side) * image.side, 255);
        for (int y = 0; y < code.getSize(); ++y) {
            for (int x = 0; x < code.getSize(); ++x) {
                if (!code.getModule(x, y)) continue;
                const int left = (x + kQrQuietZone) * scale;
                const int top = (y + kQrQuietZone) * scale;
                for (int row = top; row < top + scale; ++row) {
                    auto* line = image.pixels.data() + static_cast<std::size_t>(row) * image.side;
                    std::fill(line + left, line + left + scale, std::uint8_t{0});
                }
            }
        }
        return image;
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("qr encode failed: {}", e.what()));
    }
}

std::expected<std::vector<std::uint8_t>, std::string> encode_grey_png(const QrImage& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(image.side);
    png.height = static_cast<png_uint_32>(image.side);
    png.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    // The first call only measures.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), image.side,
                                   nullptr)) {
        // The message is copied before png_image_free releases the control structure that holds
        // it.
        std::string message = png.message;
        png_image_free(&png);
        return std::unexpected(fmt::format("png encode failed: {}", message));
    }
    // The second pass writes into a buffer of the measured size; the row stride is image.side
    // because each grey pixel takes one byte.
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.pixels.data(), image.side,
                                   nullptr)) {
        std::string message = png.message;
        png_image_free(&png);
        return std::unexpected(fmt::format("png encode failed: {}", message));
    }
    // size now holds the bytes actually written, and the vector is cut to that.
    out.resize(size);
    return out;
}

std::expected<std::string, std::string> qr_data_url(std::string_view text) {
    auto image = render_qr(text);
    if (!image) return std::unexpected(std::move(image).error());
    auto png = encode_grey_png(*image);
    if (!png) return std::unexpected(std::move(png).error());
    std::string url(kPngDataUrlPrefix);
    url += base64::encode(*png);
    return url;
}

}  // namespace yelt::link
