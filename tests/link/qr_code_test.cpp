// QR rendering: the image read back by an independent decoder, its layout (quiet zone, module
// size, colours) against a fresh encoding of the same text, and the encoder's refusal.

#include "link/qr_code.hpp"

#include <gtest/gtest.h>

#include <qrcodegen.hpp>

#include <string>

#include "support/qr_reader.hpp"

namespace yelt::link {
namespace {

// Holds the decoded pixels for the layout checks and the PNG bytes for the external decoder, both
// taken from one rendering.
struct Decoded {
    test_support::GreyImage image;
    std::vector<std::uint8_t> png;
};

// Follows data URL, then PNG, then 8-bit grey image; any failure is recorded and yields an empty
// Decoded, so the caller's checks then fail instead of reading missing data.
Decoded decode(const std::string& text) {
    auto url = qr_data_url(text);
    EXPECT_TRUE(url.has_value()) << url.error();
    if (!url) return {};
    EXPECT_TRUE(url->starts_with(kPngDataUrlPrefix));
    auto png = test_support::png_of_data_url(*url);
    EXPECT_TRUE(png.has_value());
    if (!png) return {};
    auto image = test_support::read_grey_png(*png);
    EXPECT_TRUE(image.has_value()) << "not an 8-bit greyscale PNG";
    if (!image) return {};
    return {std::move(*image), std::move(*png)};
}

// A version v code is 17+4v modules wide and gets a 4-module quiet zone on each side, scaled by
// ceil(360/(n+8)); version 1 has n=21, 29 modules, scale 13, side 377, while version 5 has 45
// modules, scale 8, side exactly 360.
TEST(QrCodeTest, ImageSideFollowsTheVersion) {
    struct Case {
        std::string text;
        int version;
        int side;
    };
    // Byte-mode capacities at level M: version 1 holds 14 bytes, 5 holds 84, 6 holds 106.
    const Case cases[] = {
        {"", 1, 377},
        {std::string(14, 'a'), 1, 377},
        {std::string(15, 'a'), 2, 33 * 11},
        {std::string(84, 'a'), 5, 360},
        {std::string(85, 'a'), 6, 392},
        {std::string(2331, 'a'), 40, 370},
    };
    for (const auto& c : cases) {
        auto decoded = decode(c.text);
        EXPECT_EQ(decoded.image.width, c.side) << "version " << c.version;
        EXPECT_EQ(decoded.image.height, c.side) << "version " << c.version;
    }
}

TEST(QrCodeTest, ModulesMatchAnIndependentEncodingInsideAWhiteQuietZone) {
    const std::string text =
        R"({"addrs":["192.168.1.20:17817"],"pk":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
        R"("token":"abcdefghijklmnopqrstuvwxyz012345"})";
    auto decoded = decode(text);
    const auto& image = decoded.image;
    // Encodes the same text at level M over versions 1 to 40, with the mask chosen automatically
    // and no raising of the error level, so the module grid should equal the one rendered.
    auto code = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(text.c_str()),
                                                  qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    const int n = code.getSize();
    // The smallest whole scale bringing the side to at least 360 pixels.
    const int s = (360 + n + 8 - 1) / (n + 8);
    ASSERT_EQ(image.width, s * (n + 8));
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            // Maps a pixel to its module, shifting by the 4-module quiet zone, so negative or
            // out-of-range values fall in the white border.
            const int mx = x / s - 4;
            const int my = y / s - 4;
            const bool inside = mx >= 0 && my >= 0 && mx < n && my < n;
            const std::uint8_t expected = inside && code.getModule(mx, my) ? 0 : 255;
            ASSERT_EQ(image.at(x, y), expected) << "pixel " << x << "," << y;
        }
    }
}

TEST(QrCodeTest, ADecoderReadsTheTextBack) {
    // Covers a URL, digits only, a long text with JSON punctuation, and a string with an embedded
    // NUL, so the text must come back byte for byte.
    for (std::string text :
         {std::string("https://pelora.example/download"), std::string("0123456789"),
          std::string(300, 'x') + "{\"token\":\"-_\"}", std::string("a\0b", 3)}) {
        auto decoded = decode(text);
        EXPECT_EQ(test_support::zbar_decode(decoded.png), text);
    }
}

TEST(QrCodeTest, TextBeyondVersion40IsRefusedByTheEncoder) {
    // 2331 bytes is version 40's limit at level M (as in the side test), so one more byte is
    // refused, with the encoder's own reason following the prefix.
    auto url = qr_data_url(std::string(2332, 'a'));
    ASSERT_FALSE(url.has_value());
    EXPECT_TRUE(url.error().starts_with("qr encode failed: ")) << url.error();
    EXPECT_GT(url.error().size(), std::string_view("qr encode failed: ").size());
}

}  // namespace
}  // namespace yelt::link
