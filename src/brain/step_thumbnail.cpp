#include "brain/step_thumbnail.hpp"

#include <stb/stb_image.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>

#include "common/base64.hpp"
#include "desktop_io/area_scale.hpp"

namespace yelt::brain {
namespace {

constexpr int kThumbnailQuality = 60;

bool too_large(std::uint64_t width, std::uint64_t height) {
    return width == 0 || height == 0 || width * height > kMaxDecodedPixels;
}

struct TjHandle {
    tjhandle handle;
    explicit TjHandle(tjhandle h) : handle(h) {}
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
    ~TjHandle() {
        if (handle) tjDestroy(handle);
    }
};

// The smallest size the decoder can scale a `width` x `height` JPEG to that is still at least
// `needed`; the full size when no scaling keeps that.
std::pair<int, int> scaled_jpeg_size(int width, int height,
                                     std::pair<std::uint32_t, std::uint32_t> needed) {
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    std::pair<int, int> best{width, height};
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor f = factors[i];
        if (f.num > f.denom) continue;  // never enlarged
        const int w = TJSCALED(width, f), h = TJSCALED(height, f);
        if (static_cast<std::uint32_t>(w) >= needed.first &&
            static_cast<std::uint32_t>(h) >= needed.second && w < best.first)
            best = {w, h};
    }
    return best;
}

std::optional<DecodedImage> decode_jpeg(std::span<const std::uint8_t> bytes, NeededSize needed) {
    TjHandle tj(tjInitDecompress());
    if (!tj.handle) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.handle, bytes.data(), static_cast<unsigned long>(bytes.size()),
                            &width, &height, &subsampling, &colorspace) != 0)
        return std::nullopt;
    if (width <= 0 || height <= 0 || too_large(width, height)) return std::nullopt;
    if (needed)
        std::tie(width, height) = scaled_jpeg_size(
            width, height,
            needed(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)));
    DecodedImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    image.rgbx.resize(std::size_t{image.width} * image.height * 4);
    // Given a smaller size, the decoder scales by the factor that gives exactly that size.
    if (tjDecompress2(tj.handle, bytes.data(), static_cast<unsigned long>(bytes.size()),
                      image.rgbx.data(), width, 0, height, TJPF_RGBX, 0) != 0)
        return std::nullopt;
    return image;
}

std::optional<DecodedImage> decode_webp(std::span<const std::uint8_t> bytes) {
    int width = 0, height = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) return std::nullopt;
    if (width <= 0 || height <= 0 || too_large(width, height)) return std::nullopt;
    DecodedImage image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    image.rgbx.resize(std::size_t{image.width} * image.height * 4);
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.rgbx.data(), image.rgbx.size(),
                            width * 4))
        return std::nullopt;
    return image;
}

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The signature, then the IHDR chunk: length, type, width, height, bit depth, colour type.
constexpr std::size_t kPngHeaderBytes = 8 + 4 + 4 + 4 + 4 + 1 + 1;

std::uint32_t big_endian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

bool is_png(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= sizeof kPngSignature &&
           std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0;
}

// Only 8-bit PNGs (what screenshots are), sized from the header before any pixel is decoded.
std::optional<DecodedImage> decode_png(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kPngHeaderBytes || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    const std::uint32_t header_width = big_endian32(bytes.data() + 16);
    const std::uint32_t header_height = big_endian32(bytes.data() + 20);
    const std::uint8_t bit_depth = bytes[24];
    if (bit_depth != 8 || too_large(header_width, header_height)) return std::nullopt;
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::nullopt;
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height,
                              &channels, 4),
        stbi_image_free);
    if (!pixels || width <= 0 || height <= 0 || static_cast<std::uint32_t>(width) != header_width ||
        static_cast<std::uint32_t>(height) != header_height)
        return std::nullopt;
    DecodedImage image{header_width, header_height, {}};
    image.rgbx.assign(pixels.get(), pixels.get() + std::size_t{image.width} * image.height * 4);
    return image;
}

}  // namespace

std::optional<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, NeededSize needed) {
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        return decode_jpeg(bytes, needed);
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
        std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
        return decode_webp(bytes);
    if (is_png(bytes)) return decode_png(bytes);
    // Every other format is unrecognised: a phone's screenshot is JPEG, PNG or WebP, and the
    // decoders of the rest are not trusted with what a phone sends.
    return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height) {
    if (width <= kThumbnailWidth) return {width, height};
    float scaled = static_cast<float>(height) * static_cast<float>(kThumbnailWidth) /
                   static_cast<float>(width);
    auto h = static_cast<std::uint32_t>(std::round(scaled));  // half away from zero
    return {kThumbnailWidth, std::max<std::uint32_t>(1, h)};
}

namespace {

// The part of the image that a thumbnail shows, in its pixels.
struct Crop {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Where a thumbnail comes from and its size.
struct Choice {
    Crop crop;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The screenshot's pixels in the crop that `choose` picks for the image's size, scaled to the size
// it picks by area averaging (channel order unchanged: thin strokes do not alias away), as JPEG.
// `needed` lets the decoder shrink the screenshot first (see `decode_image`).
std::optional<StepThumbnail> encode_thumbnail(
    std::string_view screenshot_b64, int quality,
    const std::function<Choice(std::uint32_t, std::uint32_t)>& choose,
    const NeededSize& needed = nullptr) {
    auto bytes = base64::decode(screenshot_b64);
    if (!bytes) return std::nullopt;
    auto image = decode_image(*bytes, needed);
    if (!image) return std::nullopt;

    const auto [crop, width, height] = choose(image->width, image->height);
    const std::size_t stride = std::size_t{image->width} * 4;
    const std::uint8_t* pixels = image->rgbx.data() + crop.y * stride + std::size_t{crop.x} * 4;
    std::size_t pixels_stride = stride;
    std::vector<std::uint8_t> scaled;
    if (width != crop.width || height != crop.height) {
        scaled.resize(std::size_t{width} * height * 4);
        desktop_io::AreaScaler scaler;
        if (!scaler.scale(pixels, stride, crop.width, crop.height, scaled.data(),
                          std::size_t{width} * 4, width, height))
            return std::nullopt;
        pixels = scaled.data();
        pixels_stride = std::size_t{width} * 4;
    }

    TjHandle tj(tjInitCompress());
    if (!tj.handle) return std::nullopt;
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_size = 0;
    int rc =
        tjCompress2(tj.handle, pixels, static_cast<int>(width), static_cast<int>(pixels_stride),
                    static_cast<int>(height), TJPF_RGBX, &jpeg, &jpeg_size, TJSAMP_420, quality, 0);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(jpeg, tjFree);
    if (rc != 0 || !jpeg) return std::nullopt;
    return StepThumbnail{"image/jpeg", width, height,
                         base64::encode(std::span<const std::uint8_t>(jpeg, jpeg_size))};
}

}  // namespace

std::optional<StepThumbnail> make_step_thumbnail(std::string_view screenshot_b64) {
    return encode_thumbnail(screenshot_b64, kThumbnailQuality,
                            [](std::uint32_t w, std::uint32_t h) {
                                auto [width, height] = thumbnail_size(w, h);
                                return Choice{{0, 0, w, h}, width, height};
                            });
}

std::pair<std::uint32_t, std::uint32_t> card_crop_size(std::uint32_t width, std::uint32_t height) {
    // The widest part of the box's shape that fits: the full height of a wide screen, the full
    // width of a tall one. Computed in 64 bits: screens are at most 64 megapixels.
    const std::uint64_t w = width, h = height;
    if (w * kCardBoxHeight >= h * kCardBoxWidth)
        return {static_cast<std::uint32_t>(
                    std::max<std::uint64_t>(1, h * kCardBoxWidth / kCardBoxHeight)),
                height};
    return {width, static_cast<std::uint32_t>(
                       std::max<std::uint64_t>(1, w * kCardBoxHeight / kCardBoxWidth))};
}

std::pair<std::uint32_t, std::uint32_t> card_thumbnail_size(double device_pixel_ratio) {
    const double ratio =
        std::isfinite(device_pixel_ratio) ? std::clamp(device_pixel_ratio, 1.0, 4.0) : 1.0;
    return {static_cast<std::uint32_t>(std::lround(kCardBoxWidth * ratio)),
            static_cast<std::uint32_t>(std::lround(kCardBoxHeight * ratio))};
}

std::optional<StepThumbnail> make_card_thumbnail(std::string_view screenshot_b64,
                                                 double device_pixel_ratio) {
    const auto [box_w, box_h] = card_thumbnail_size(device_pixel_ratio);
    return encode_thumbnail(
        screenshot_b64, kCardThumbnailQuality,
        [box_w, box_h](std::uint32_t w, std::uint32_t h) {
            auto [crop_w, crop_h] = card_crop_size(w, h);
            Crop crop{(w - crop_w) / 2, (h - crop_h) / 2, crop_w, crop_h};
            // Never enlarged: a crop smaller than the box keeps its pixels.
            if (crop_w <= box_w) return Choice{crop, crop_w, crop_h};
            return Choice{crop, box_w, box_h};
        },
        // The crop takes the full height of a wide screen and the full width of a tall one, so
        // that side, decoded no smaller than the box, still fills it. A 1280 x 720 screenshot is
        // decoded at 320 x 180 for a box of 72 x 104: a sixteenth of the pixels, and a buffer of
        // 0.2 MB instead of 3.7 MB, of which each thread of the blocking pool would otherwise keep
        // one in its heap arena long after the task has ended.
        [box_w, box_h](std::uint32_t w, std::uint32_t h) {
            const bool wide = std::uint64_t{w} * box_h >= std::uint64_t{h} * box_w;
            return wide ? std::pair{0u, box_h} : std::pair{box_w, 0u};
        });
}

}  // namespace yelt::brain
