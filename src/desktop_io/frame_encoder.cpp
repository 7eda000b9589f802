/*
 * Scales a captured BGRX frame down when screenshot_size asks for smaller dimensions, then
 * compresses it to JPEG with TurboJPEG into a buffer kept across calls. encode runs the scaler
 * into scaled_ and hands the result to encode_jpeg. The returned span points into jpeg_, so it is
 * valid only until the next encode or release_buffers.
 */
#include "desktop_io/frame_encoder.hpp"

#include <turbojpeg.h>

#include "desktop_io/coordinate_mapping.hpp"

namespace yelt::desktop_io {

// tjInitCompress may return null. Construction still succeeds, and the failure surfaces as an
// error from each encode_jpeg.
FrameEncoder::FrameEncoder() : compressor_(tjInitCompress()) {}

FrameEncoder::~FrameEncoder() {
    if (compressor_ != nullptr) tjDestroy(compressor_);
}

void FrameEncoder::release_buffers() {
    scaled_ = {};
    jpeg_ = {};
    scaler_ = {};
}

std::expected<EncodedFrame, std::string> FrameEncoder::encode(const platform::FrameView& frame) {
    const PixelSize size = screenshot_size({frame.width, frame.height});
    platform::FrameView source = frame;
    if (size.width != frame.width || size.height != frame.height) {
        // Uses 4 bytes per pixel with rows packed without padding. The buffer only ever grows, so
        // a smaller frame reuses it.
        const std::size_t stride = std::size_t{size.width} * 4;
        if (scaled_.size() < stride * size.height) scaled_.resize(stride * size.height);
        // Area averaging: thin strokes (small text) keep their share of the picture.
        if (!scaler_.scale(frame.pixels, frame.stride, frame.width, frame.height, scaled_.data(),
                           stride, size.width, size.height)) {
            return std::unexpected("image scaling failed");
        }
        source = {scaled_.data(), size.width, size.height, stride};
    }
    auto jpeg = encode_jpeg(source);
    if (!jpeg) return std::unexpected(std::move(jpeg).error());
    return EncodedFrame{*jpeg, size.width, size.height};
}

std::expected<std::span<const std::uint8_t>, std::string> FrameEncoder::encode_jpeg(
    const platform::FrameView& frame) {
    if (compressor_ == nullptr) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
    // tjBufSize gives the worst-case size for 4:2:0 output. With TJFLAG_NOREALLOC, tjCompress2
    // writes only into the buffer it is given, so that much room must be there before compressing.
    const unsigned long capacity =
        tjBufSize(static_cast<int>(frame.width), static_cast<int>(frame.height), TJSAMP_420);
    if (capacity == static_cast<unsigned long>(-1)) {
        return std::unexpected(std::string(tjGetErrorStr2(compressor_)));
    }
    if (jpeg_.size() < capacity) jpeg_.resize(capacity);
    unsigned char* out = jpeg_.data();
    // length goes in as the buffer's size and comes back as the number of JPEG bytes written.
    unsigned long length = jpeg_.size();
    // The pixels go in as captured (blue, green, red, unused): no conversion pass.
    const int rc =
        tjCompress2(compressor_, frame.pixels, static_cast<int>(frame.width),
                    static_cast<int>(frame.stride), static_cast<int>(frame.height), TJPF_BGRX, &out,
                    &length, TJSAMP_420, kJpegQuality, TJFLAG_NOREALLOC);
    if (rc != 0) return std::unexpected(std::string(tjGetErrorStr2(compressor_)));
    return std::span<const std::uint8_t>(jpeg_.data(), length);
}

}  // namespace yelt::desktop_io
