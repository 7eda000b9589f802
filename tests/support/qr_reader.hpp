#pragma once
// Reads a QR code image back the way a phone would: the PNG inside a data URL as greyscale pixels,
// and its text decoded by zbar (zbarimg), a decoder independent of the encoder we use. Needs
// libpng linked into the test program.

#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"

namespace yelt::test_support {

struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // row after row

    [[nodiscard]] std::uint8_t at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * width + x];
    }
};

// The PNG bytes of a "data:image/png;base64," URL.
inline std::optional<std::vector<std::uint8_t>> png_of_data_url(std::string_view url) {
    constexpr std::string_view kPrefix = "data:image/png;base64,";
    if (!url.starts_with(kPrefix)) return std::nullopt;
    auto bytes = base64::decode(url.substr(kPrefix.size()));
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The PNG's pixels, only when it is an 8-bit single-channel greyscale file.
inline std::optional<GreyImage> read_grey_png(const std::vector<std::uint8_t>& png_bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, png_bytes.data(), png_bytes.size()))
        return std::nullopt;
    if (png.format != PNG_FORMAT_GRAY) {
        png_image_free(&png);
        return std::nullopt;
    }
    GreyImage image{static_cast<int>(png.width), static_cast<int>(png.height), {}};
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), image.width, nullptr))
        return std::nullopt;
    return image;
}

// The flags that make zbarimg look for QR codes alone: with every symbology on, it now and then
// also reads a Codabar code in the modules of a QR code and prints it after the real one.
inline constexpr const char* kZbarQrOnly = "-Sdisable -Sqrcode.enable";

// The text zbarimg reads from the PNG; nullopt when it finds no code.
inline std::optional<std::string> zbar_decode(const std::vector<std::uint8_t>& png_bytes) {
    char path[] = "/tmp/yelt-qr-XXXXXX.png";
    int fd = ::mkstemps(path, 4);
    if (fd < 0) return std::nullopt;
    bool written =
        ::write(fd, png_bytes.data(), png_bytes.size()) == static_cast<ssize_t>(png_bytes.size());
    ::close(fd);
    std::optional<std::string> text;
    if (written) {
        std::string command = std::string("zbarimg --quiet --raw -Sbinary ") + kZbarQrOnly + " " +
                              path + " 2>/dev/null";
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            std::string out;
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
                out.append(buffer, n);
            if (::pclose(pipe) == 0) text = std::move(out);
        }
    }
    ::unlink(path);
    // --raw ends the text with a line feed of its own.
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

}  // namespace yelt::test_support
