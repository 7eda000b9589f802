#include "brain/step_thumbnail.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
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

std::optional<DecodedImage> decode_jpeg(std::span<const std::uint8_t> bytes,
                                        const NeededSize& needed) {
    // The decoder's own limit stops only after it has decoded that many scans, which for a large
    // image takes seconds; counted first, such a file is refused at once.
    if (jpeg_scan_count(bytes, kMaxJpegScans) > kMaxJpegScans) return std::nullopt;
    TjHandle tj(tjInitDecompress());
    if (!tj.handle) return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(tj.handle, bytes.data(), static_cast<unsigned long>(bytes.size()),
                            &width, &height, &subsampling, &colorspace) != 0)
        return std::nullopt;
    if (width <= 0 || height <= 0 || too_large(width, height)) return std::nullopt;
    const auto source_width = static_cast<std::uint32_t>(width);
    const auto source_height = static_cast<std::uint32_t>(height);
    if (needed)
        std::tie(width, height) =
            scaled_jpeg_size(width, height, needed(source_width, source_height));
    DecodedImage image{static_cast<std::uint32_t>(width),
                       static_cast<std::uint32_t>(height),
                       {},
                       source_width,
                       source_height};
    image.rgbx.resize(std::size_t{image.width} * image.height * 4);
    // Given a smaller size, the decoder scales by the factor that gives exactly that size. The
    // scan limit stays as a second guard should the count above have missed a scan.
    if (tjDecompress2(tj.handle, bytes.data(), static_cast<unsigned long>(bytes.size()),
                      image.rgbx.data(), width, 0, height, TJPF_RGBX, TJFLAG_LIMITSCANS) != 0)
        return std::nullopt;
    return image;
}

std::optional<DecodedImage> decode_webp(std::span<const std::uint8_t> bytes) {
    int width = 0, height = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) return std::nullopt;
    if (width <= 0 || height <= 0 || too_large(width, height)) return std::nullopt;
    const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    DecodedImage image{w, h, {}, w, h};
    image.rgbx.resize(std::size_t{image.width} * image.height * 4);
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.rgbx.data(), image.rgbx.size(),
                            width * 4))
        return std::nullopt;
    return image;
}

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool is_png(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= sizeof kPngSignature &&
           std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0;
}

// libpng reports every error by jumping back to the last setjmp of its read: the functions that
// call into it below set one and keep no object with a destructor in their frames.
[[noreturn]] void png_failed(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void png_warned(png_structp, png_const_charp) {}  // a damaged ancillary chunk is skipped

struct PngSource {
    std::span<const std::uint8_t> bytes;
    std::size_t offset = 0;
};

void png_read_source(png_structp png, png_bytep out, std::size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > source->bytes.size() - source->offset) png_error(png, "truncated");
    std::memcpy(out, source->bytes.data() + source->offset, length);
    source->offset += length;
}

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngReader() {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
        if (png) info = png_create_info_struct(png);
    }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    ~PngReader() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

struct PngLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int passes = 1;  // 7 for an interlaced image
};

// Reads the header and asks libpng for 8-bit RGB plus a fourth byte whatever the file holds: a
// palette or grey of fewer bits is expanded, 16-bit samples are scaled to 8, grey becomes RGB,
// transparency (tRNS) becomes the fourth byte. False on an error or an image above the cap.
bool png_start(png_structp png, png_infop info, PngLayout* layout) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (too_large(width, height)) return false;
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != 4 ||
        png_get_rowbytes(png, info) != std::size_t{width} * 4)
        return false;
    *layout = PngLayout{width, height, passes};
    return true;
}

// The rows into `pixels` (each pass of an interlaced image fills in more of them); false on an
// error, or once `stop` is requested.
bool png_rows(png_structp png, const PngLayout* layout, std::uint8_t* pixels,
              const std::stop_token* stop) {
    if (setjmp(png_jmpbuf(png))) return false;
    const std::size_t stride = std::size_t{layout->width} * 4;
    for (int pass = 0; pass < layout->passes; ++pass) {
        for (std::uint32_t y = 0; y < layout->height; ++y) {
            if (y % 64 == 0 && stop->stop_requested()) return false;
            png_read_row(png, pixels + y * stride, nullptr);
        }
    }
    return true;
}

std::optional<DecodedImage> decode_png(std::span<const std::uint8_t> bytes,
                                       const std::stop_token& stop) {
    PngReader reader;
    if (!reader.png || !reader.info) return std::nullopt;
    PngSource source{bytes};
    png_set_read_fn(reader.png, &source, png_read_source);
    PngLayout layout;
    if (!png_start(reader.png, reader.info, &layout)) return std::nullopt;
    DecodedImage image{layout.width, layout.height, {}, layout.width, layout.height};
    image.rgbx.resize(std::size_t{image.width} * image.height * 4);
    if (!png_rows(reader.png, &layout, image.rgbx.data(), &stop)) return std::nullopt;
    return image;
}

std::uint32_t big_endian16(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 8) | p[1];
}

// What libjpeg does with the bytes after a marker's code.
enum class MarkerKind {
    Fill,     // the code is one more 0xFF before the real one
    Alone,    // a coded 0xFF (0x00), a restart marker or TEM: nothing follows
    Start,    // start of image: first, and only once
    End,      // end of image
    Read,     // a segment read field by field: a frame the decoder takes, tables, a scan header
    Skipped,  // a segment skipped by its length: APPn, COM, DNL
    Other,    // reserved codes and the frame types the decoder refuses
};

MarkerKind marker_kind(std::uint8_t code) {
    if (code == 0xFF) return MarkerKind::Fill;
    if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) return MarkerKind::Alone;
    if (code == 0xD8) return MarkerKind::Start;
    if (code == 0xD9) return MarkerKind::End;
    if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE || code == 0xDC) return MarkerKind::Skipped;
    switch (code) {
        case 0xC0:  // baseline, extended and progressive frames, Huffman and arithmetic
        case 0xC1:
        case 0xC2:
        case 0xC9:
        case 0xCA:
        case 0xC4:  // Huffman tables
        case 0xCC:  // arithmetic conditioning
        case 0xDA:  // scan header
        case 0xDB:  // quantisation tables
        case 0xDD:  // restart interval
            return MarkerKind::Read;
        default:
            return MarkerKind::Other;
    }
}

}  // namespace

std::uint32_t jpeg_scan_count(std::span<const std::uint8_t> bytes, std::uint32_t limit) {
    // The markers are read as libjpeg reads them: 0xFF and a code, more 0xFF bytes before the code
    // being fill. Segments are skipped whole (an embedded preview's markers are not counted); the
    // coded data after a scan's header is walked to the next marker, as a decoder finds it.
    const std::uint32_t too_many = limit < UINT32_MAX ? limit + 1 : limit;
    const std::size_t n = bytes.size();
    std::uint32_t scans = 0;
    std::size_t i = 0;
    while (i + 1 < n) {
        if (bytes[i] != 0xFF) {
            ++i;
            continue;
        }
        const MarkerKind kind = marker_kind(bytes[i + 1]);
        if (kind == MarkerKind::Fill) {
            ++i;
            continue;
        }
        if (kind == MarkerKind::Alone || (kind == MarkerKind::Start && i == 0)) {
            i += 2;
            continue;
        }
        if (kind == MarkerKind::End) break;
        // Any other marker (a reserved code, a frame type the decoder refuses, a second start of
        // image) stops the decoder, except within a scan with restart intervals, where it looks
        // on for the next marker: the walk cannot tell which, and refuses.
        if (kind != MarkerKind::Read && kind != MarkerKind::Skipped) return too_many;
        if (i + 4 > n) break;  // the data ends, and with it the decoder's image
        const std::uint32_t length = big_endian16(bytes.data() + i + 2);
        if (length < 2) {
            // libjpeg skips a segment by its length less the two length bytes: nothing at all
            // when that is not above zero. A segment it reads field by field fails.
            if (kind != MarkerKind::Skipped) return too_many;
            i += 4;
            continue;
        }
        if (bytes[i + 1] == 0xDA && ++scans > limit) break;
        i += 2 + length;
    }
    return scans;
}

std::optional<DecodedImage> decode_image(std::span<const std::uint8_t> bytes, NeededSize needed,
                                         std::stop_token stop) {
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        return decode_jpeg(bytes, needed);
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
        std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
        return decode_webp(bytes);
    if (is_png(bytes)) return decode_png(bytes, stop);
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

std::pair<std::uint32_t, std::uint32_t> card_crop_size(std::uint32_t width, std::uint32_t height) {
    // The widest part of the box's shape that fits: the full height of a wide screen, the full
    // width of a tall one. Computed in 64 bits.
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

namespace {

// The part of the image that a thumbnail shows, in its pixels.
struct Crop {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The image's pixels in `crop`, scaled to `width` x `height` by area averaging (channel order
// unchanged: thin strokes do not alias away), as JPEG.
std::optional<StepThumbnail> encode_thumbnail(const DecodedImage& image, Crop crop,
                                              std::uint32_t width, std::uint32_t height,
                                              int quality) {
    const std::size_t stride = std::size_t{image.width} * 4;
    const std::uint8_t* pixels = image.rgbx.data() + crop.y * stride + std::size_t{crop.x} * 4;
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

// The phone's: the whole screen at the size the full screen gives (the decoded image may be
// smaller than the screen, never smaller than that).
std::optional<StepThumbnail> phone_thumbnail(const DecodedImage& image) {
    auto [width, height] = thumbnail_size(image.source_width, image.source_height);
    width = std::min(width, image.width);
    height = std::min(height, image.height);
    return encode_thumbnail(image, Crop{0, 0, image.width, image.height}, width, height,
                            kThumbnailQuality);
}

std::optional<StepThumbnail> card_thumbnail(const DecodedImage& image,
                                            std::pair<std::uint32_t, std::uint32_t> box) {
    const auto [crop_w, crop_h] = card_crop_size(image.width, image.height);
    const Crop crop{(image.width - crop_w) / 2, (image.height - crop_h) / 2, crop_w, crop_h};
    // Never enlarged: a crop smaller than the box keeps its pixels.
    if (crop_w <= box.first)
        return encode_thumbnail(image, crop, crop_w, crop_h, kCardThumbnailQuality);
    return encode_thumbnail(image, crop, box.first, box.second, kCardThumbnailQuality);
}

}  // namespace

StepThumbnails make_step_thumbnails(std::string_view screenshot_b64, ThumbnailsWanted wanted,
                                    std::stop_token stop) {
    StepThumbnails made;
    if (!wanted.phone && !wanted.card_ratio) return made;
    auto bytes = base64::decode(screenshot_b64);
    if (!bytes) return made;
    const auto box = wanted.card_ratio ? card_thumbnail_size(*wanted.card_ratio)
                                       : std::pair<std::uint32_t, std::uint32_t>{0, 0};
    // The phone's thumbnail needs its own size. The card's crop takes the full height of a wide
    // screen and the full width of a tall one, so that side, decoded no smaller than the box,
    // still fills it. For both at two device pixels per CSS pixel, a 1280 x 720 screenshot is
    // decoded at 480 x 270: a seventh of the pixels, and a buffer of 0.5 MB instead of 3.7 MB, of
    // which each thread of the blocking pool would otherwise keep one in its heap arena long after
    // the task has ended.
    auto needed = [phone = wanted.phone, card = wanted.card_ratio.has_value(), box](
                      std::uint32_t w, std::uint32_t h) {
        std::pair<std::uint32_t, std::uint32_t> need{0, 0};
        if (phone) need = thumbnail_size(w, h);
        if (card) {
            const bool wide = std::uint64_t{w} * box.second >= std::uint64_t{h} * box.first;
            if (wide) {
                need.second = std::max(need.second, box.second);
            } else {
                need.first = std::max(need.first, box.first);
            }
        }
        return need;
    };
    auto image = decode_image(*bytes, needed, stop);
    if (!image) return made;
    if (wanted.phone && !stop.stop_requested()) made.phone = phone_thumbnail(*image);
    if (wanted.card_ratio && !stop.stop_requested()) made.card = card_thumbnail(*image, box);
    return made;
}

std::optional<StepThumbnail> make_step_thumbnail(std::string_view screenshot_b64) {
    return make_step_thumbnails(screenshot_b64, ThumbnailsWanted{true, std::nullopt}).phone;
}

std::optional<StepThumbnail> make_card_thumbnail(std::string_view screenshot_b64,
                                                 double device_pixel_ratio) {
    return make_step_thumbnails(screenshot_b64, ThumbnailsWanted{false, device_pixel_ratio}).card;
}

}  // namespace yelt::brain
