// A phone's screenshot (base64, as an observation carries it) to a step thumbnail. Properties: a
// thumbnail is a JPEG of at most 270 pixels wide that decodes to its stated size; an image that
// decodes is within the pixel cap and its thumbnail size follows from its own.

#include <cstdint>
#include <span>
#include <string>

#include "brain/step_thumbnail.hpp"
#include "common/base64.hpp"
#include "driver/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace yelt;
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string b64 = base64::encode(bytes);

    auto image = brain::decode_image(bytes);
    if (image) {
        FUZZ_CHECK(image->width > 0 && image->height > 0, b64);
        FUZZ_CHECK(std::uint64_t{image->width} * image->height <= brain::kMaxDecodedPixels, b64);
        FUZZ_CHECK(image->rgbx.size() == std::size_t{image->width} * image->height * 4, b64);
    }

    auto thumbnail = brain::make_step_thumbnail(b64);
    if (!thumbnail) return 0;
    FUZZ_CHECK(image.has_value(), b64);
    FUZZ_CHECK(thumbnail->mime == "image/jpeg", b64);
    FUZZ_CHECK(std::make_pair(thumbnail->w, thumbnail->h) ==
                   brain::thumbnail_size(image->width, image->height),
               b64);
    auto jpeg = base64::decode(thumbnail->b64);
    FUZZ_CHECK(jpeg.has_value(), b64);
    auto again = brain::decode_image(*jpeg);
    FUZZ_CHECK(again && again->width == thumbnail->w && again->height == thumbnail->h, b64);
    return 0;
}
