// A phone's screenshot (base64, as an observation carries it) to a step's thumbnails, the phone's
// and the page card's, made from one decode as a step makes them. Properties: an image that
// decodes is within the pixel cap, to a buffer of its size; a JPEG of more scans than the limit
// never decodes; the phone's thumbnail is a JPEG whose size follows from the image's own and that
// decodes to that size; the card's fits its box and decodes to its stated size.

#include <cstdint>
#include <span>
#include <string>

#include "brain/step_thumbnail.hpp"
#include "common/base64.hpp"
#include "driver/fuzz_check.hpp"

namespace {

bool decodes_to(const yelt::brain::StepThumbnail& thumbnail) {
    using namespace yelt;
    if (thumbnail.mime != "image/jpeg") return false;
    auto jpeg = base64::decode(thumbnail.b64);
    if (!jpeg) return false;
    auto again = brain::decode_image(*jpeg);
    return again && again->width == thumbnail.w && again->height == thumbnail.h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace yelt;
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string b64 = base64::encode(bytes);

    auto image = brain::decode_image(bytes);
    if (image) {
        FUZZ_CHECK(image->width > 0 && image->height > 0, b64);
        FUZZ_CHECK(std::uint64_t{image->width} * image->height <= brain::kMaxDecodedPixels, b64);
        FUZZ_CHECK(image->rgbx.size() == std::size_t{image->width} * image->height * 4, b64);
        FUZZ_CHECK(image->source_width == image->width && image->source_height == image->height,
                   b64);
        FUZZ_CHECK(brain::jpeg_scan_count(bytes, brain::kMaxJpegScans) <= brain::kMaxJpegScans ||
                       bytes[0] != 0xFF,
                   b64);
    }

    constexpr double kRatio = 2;
    const auto made = brain::make_step_thumbnails(b64, brain::ThumbnailsWanted{true, kRatio});
    if (made.phone) {
        FUZZ_CHECK(image.has_value(), b64);
        FUZZ_CHECK(std::make_pair(made.phone->w, made.phone->h) ==
                       brain::thumbnail_size(image->width, image->height),
                   b64);
        FUZZ_CHECK(decodes_to(*made.phone), b64);
    }
    if (made.card) {
        FUZZ_CHECK(image.has_value(), b64);
        const auto box = brain::card_thumbnail_size(kRatio);
        FUZZ_CHECK(made.card->w > 0 && made.card->w <= box.first && made.card->h > 0 &&
                       made.card->h <= box.second,
                   b64);
        FUZZ_CHECK(decodes_to(*made.card), b64);
    }
    return 0;
}
