#pragma once
// Turns a captured frame into the JPEG the model sees: scaled to at most 1280 pixels wide,
// quality 70. The buffers are allocated once and reused, since fresh large buffers cost page faults
// on every frame.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desktop_io/area_scale.hpp"
#include "platform/screen_capture.hpp"

namespace yelt::desktop_io {

inline constexpr int kJpegQuality = 70;

struct EncodedFrame {
    std::span<const std::uint8_t> jpeg;  // valid until the next encode
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Not thread-safe: one frame at a time.
class FrameEncoder {
  public:
    FrameEncoder();
    ~FrameEncoder();
    FrameEncoder(const FrameEncoder&) = delete;
    FrameEncoder& operator=(const FrameEncoder&) = delete;

    // Fails with the encoder's text.
    [[nodiscard]] std::expected<EncodedFrame, std::string> encode(const platform::FrameView& frame);

    // Encodes without scaling (for measuring the encoder alone).
    [[nodiscard]] std::expected<std::span<const std::uint8_t>, std::string> encode_jpeg(
        const platform::FrameView& frame);

    // Frees the reused buffers; the next encode makes them again.
    void release_buffers();

  private:
    void* compressor_ = nullptr;  // tjhandle
    AreaScaler scaler_;
    std::vector<std::uint8_t> scaled_;
    std::vector<std::uint8_t> jpeg_;
};

}  // namespace yelt::desktop_io
