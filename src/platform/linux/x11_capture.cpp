#include "platform/linux/x11_capture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/linux/xcb_connection.hpp"

namespace yelt::platform_linux {
namespace {

constexpr std::string_view kTarget = "yelt_desktop::platform::x11_capture";
using platform::CaptureError;
using Kind = platform::CaptureError::Kind;

CaptureError capture_error(std::string detail) {
    return {Kind::Capture, std::move(detail)};
}

// One System V shared-memory segment attached to this process and to the X server.
class ShmSegment {
  public:
    ShmSegment() = default;
    ~ShmSegment() { release(); }
    ShmSegment(const ShmSegment&) = delete;
    ShmSegment& operator=(const ShmSegment&) = delete;

    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] const std::uint8_t* data() const { return data_; }
    [[nodiscard]] xcb_shm_seg_t id() const { return seg_; }

    // Creates a segment of `size` bytes and attaches it to the server; the old one is released.
    [[nodiscard]] std::expected<void, std::string> create(XcbConnection& x, std::size_t size) {
        release();
        const int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shmid < 0) return std::unexpected(fmt::format("shmget: {}", std::strerror(errno)));
        void* address = shmat(shmid, nullptr, SHM_RDONLY);
        if (address == reinterpret_cast<void*>(-1)) {
            const int error = errno;
            shmctl(shmid, IPC_RMID, nullptr);
            return std::unexpected(fmt::format("shmat: {}", std::strerror(error)));
        }
        const xcb_shm_seg_t seg = xcb_generate_id(x.get());
        xcb_generic_error_t* error =
            xcb_request_check(x.get(), xcb_shm_attach_checked(x.get(), seg, shmid, 0));
        // Marked for removal at once: it goes away with the last detach, even after a crash.
        shmctl(shmid, IPC_RMID, nullptr);
        if (error != nullptr) {
            std::string text = xcb_error_text(*error);
            std::free(error);
            shmdt(address);
            return std::unexpected(fmt::format("shm attach: {}", text));
        }
        connection_ = &x;
        data_ = static_cast<const std::uint8_t*>(address);
        size_ = size;
        seg_ = seg;
        return {};
    }

    // Forgets the server side without a request (the connection is gone or being replaced).
    void release() {
        if (data_ == nullptr) return;
        if (connection_ != nullptr && !connection_->broken()) {
            xcb_shm_detach(connection_->get(), seg_);
            xcb_flush(connection_->get());
        }
        shmdt(data_);
        data_ = nullptr;
        size_ = 0;
        connection_ = nullptr;
    }

  private:
    XcbConnection* connection_ = nullptr;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    xcb_shm_seg_t seg_ = 0;
};

// How the server lays out the pixels of one depth and visual: bits per pixel, row padding and
// where each colour sits in a pixel.
struct PixelFormat {
    std::uint8_t depth = 0;
    xcb_visualid_t visual = 0;
    std::uint8_t bits_per_pixel = 0;
    std::uint8_t scanline_pad = 0;
    bool msb_first = false;
    std::uint32_t masks[3] = {};  // red, green, blue

    [[nodiscard]] std::size_t stride(std::uint32_t width) const {
        const std::size_t bits = std::size_t{width} * bits_per_pixel;
        const std::size_t pad = scanline_pad == 0 ? 32 : scanline_pad;
        return (bits + pad - 1) / pad * pad / 8;
    }
    // Already four bytes per pixel in the order blue, green, red, unused: passed on as it is.
    [[nodiscard]] bool is_bgrx() const {
        return bits_per_pixel == 32 && !msb_first && masks[0] == 0xff0000 && masks[1] == 0xff00 &&
               masks[2] == 0xff;
    }
};

// The format of images of this depth and visual; fails for anything but TrueColor (or
// DirectColor, read as TrueColor) at 16, 24 or 32 bits per pixel.
std::expected<PixelFormat, CaptureError> pixel_format(const XcbConnection& x, std::uint8_t depth,
                                                      xcb_visualid_t visual) {
    const xcb_setup_t* setup = xcb_get_setup(x.get());
    PixelFormat format;
    format.depth = depth;
    format.visual = visual;
    format.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth) {
            format.bits_per_pixel = it.data->bits_per_pixel;
            format.scanline_pad = it.data->scanline_pad;
        }
    }
    const xcb_visualtype_t* type = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(&x.screen()); d.rem > 0 && type == nullptr;
         xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == visual) {
                type = v.data;
                break;
            }
        }
    }
    const bool bits_ok =
        format.bits_per_pixel == 16 || format.bits_per_pixel == 24 || format.bits_per_pixel == 32;
    if (type == nullptr || !bits_ok ||
        (type->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
         type->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) ||
        type->red_mask == 0 || type->green_mask == 0 || type->blue_mask == 0) {
        return std::unexpected(
            capture_error(fmt::format("unsupported screen format (depth {}, {} bits per pixel)",
                                      depth, format.bits_per_pixel)));
    }
    format.masks[0] = type->red_mask;
    format.masks[1] = type->green_mask;
    format.masks[2] = type->blue_mask;
    return format;
}

// Turns pixels of any TrueColor format into blue, green, red, unused bytes, each channel widened
// or narrowed to 8 bits.
class PixelConverter {
  public:
    void prepare(const PixelFormat& format) {
        if (format.depth == format_.depth && format.visual == format_.visual &&
            format.bits_per_pixel == format_.bits_per_pixel) {
            return;
        }
        format_ = format;
        for (int c = 0; c < 3; ++c) {
            const std::uint32_t mask = format.masks[c];
            shift_[c] = static_cast<std::uint8_t>(std::countr_zero(mask));
            const std::uint32_t max = mask >> shift_[c];
            // Wider than 10 bits: only the top 10 take part.
            drop_[c] =
                static_cast<std::uint8_t>(std::max(0, static_cast<int>(std::bit_width(max)) - 10));
            const std::uint32_t kept = max >> drop_[c];
            lut_[c].resize(kept + 1);
            for (std::uint32_t v = 0; v <= kept; ++v) {
                lut_[c][v] = static_cast<std::uint8_t>((v * 255 + kept / 2) / kept);
            }
        }
    }

    void convert(const std::uint8_t* in, std::size_t in_stride, std::uint32_t width,
                 std::uint32_t height, std::uint8_t* out) const {
        const int bytes = format_.bits_per_pixel / 8;
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* p = in + y * in_stride;
            std::uint8_t* o = out + std::size_t{y} * width * 4;
            for (std::uint32_t i = 0; i < width; ++i, p += bytes, o += 4) {
                std::uint32_t v = 0;
                for (int b = 0; b < bytes; ++b) {
                    const int at = format_.msb_first ? b : bytes - 1 - b;
                    v = (v << 8) | p[at];
                }
                o[0] = channel(v, 2);
                o[1] = channel(v, 1);
                o[2] = channel(v, 0);
                o[3] = 0xff;
            }
        }
    }

  private:
    [[nodiscard]] std::uint8_t channel(std::uint32_t v, int c) const {
        return lut_[c][((v & format_.masks[c]) >> shift_[c]) >> drop_[c]];
    }

    PixelFormat format_;
    std::uint8_t shift_[3] = {};
    std::uint8_t drop_[3] = {};
    std::vector<std::uint8_t> lut_[3];
};

class X11Capture final : public platform::ScreenCapture {
  public:
    std::expected<platform::MonitorRect, CaptureError> primary_monitor() override {
        std::lock_guard lock(mutex_);
        auto x = connection();
        if (!x) return std::unexpected(CaptureError{Kind::MonitorEnumeration, x.error()});
        return (*x)->primary_monitor();
    }

    std::expected<void, CaptureError> capture_primary(
        const std::function<void(const platform::FrameView&)>& consume) override {
        std::lock_guard lock(mutex_);
        auto x = connection();
        if (!x) return std::unexpected(CaptureError{Kind::MonitorEnumeration, x.error()});
        // The screen's size and monitors are remembered until the server reports a change; a
        // capture that does not fit them may have come before that report: read them afresh once.
        auto shot = capture_once(**x);
        if (!shot && shot.error().kind == Kind::Capture && !(*x)->broken()) {
            (*x)->forget_screen();
            shot = capture_once(**x);
        }
        if (!shot) return std::unexpected(std::move(shot).error());
        consume(*shot);
        return {};
    }

    void release_buffers() override {
        std::lock_guard lock(mutex_);
        shm_.release();
        converted_ = {};
        image_.reset();
    }

  private:
    std::expected<XcbConnection*, std::string> connection() {
        if (x_ && x_->broken()) {
            shm_.release();
            x_.reset();
        }
        if (!x_) {
            auto opened = XcbConnection::open();
            if (!opened) return std::unexpected(std::move(opened).error());
            x_ = std::move(*opened);
            format_.reset();
            const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x_->get(), &xcb_shm_id);
            use_shm_ = ext != nullptr && ext->present != 0;
        }
        return x_.get();
    }

    std::expected<platform::FrameView, CaptureError> capture_once(XcbConnection& x) {
        auto monitor = x.primary_monitor();
        if (!monitor) return std::unexpected(std::move(monitor).error());
        auto root = x.root_size();
        if (!root) return std::unexpected(capture_error(root.error()));
        auto area = clip_to_screen(*root, *monitor);
        if (!area) return std::unexpected(std::move(area).error());
        if (use_shm_) {
            auto shot = capture_shm(x, *area);
            if (shot || !shm_unusable_) return shot;
            log::warn(kTarget, "shared-memory capture unavailable, using GetImage",
                      {log::text("error", shot.error().detail)});
            use_shm_ = false;
        }
        return capture_get_image(x, *area);
    }

    // The monitor's part of the root window (a monitor may reach past the screen's edges).
    static std::expected<platform::MonitorRect, CaptureError> clip_to_screen(
        std::pair<std::uint32_t, std::uint32_t> root, platform::MonitorRect m) {
        const std::int64_t left = std::max<std::int64_t>(m.x, 0);
        const std::int64_t top = std::max<std::int64_t>(m.y, 0);
        const std::int64_t right = std::min<std::int64_t>(std::int64_t{m.x} + m.width, root.first);
        const std::int64_t bottom =
            std::min<std::int64_t>(std::int64_t{m.y} + m.height, root.second);
        if (right <= left || bottom <= top) {
            return std::unexpected(capture_error("the primary monitor lies outside the screen"));
        }
        return platform::MonitorRect{
            static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
            static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
    }

    // The format of the root window's pixels: its depth and visual, known from the setup.
    std::expected<PixelFormat, CaptureError> root_format(const XcbConnection& x) {
        if (!format_) {
            auto format = pixel_format(x, x.screen().root_depth, x.screen().root_visual);
            if (!format) return std::unexpected(std::move(format).error());
            format_ = *format;
        }
        return *format_;
    }

    // The pixels as blue, green, red, unused: those of the server when they are already so,
    // else converted into a buffer kept for the next capture.
    platform::FrameView as_bgrx(const PixelFormat& format, const std::uint8_t* data,
                                platform::MonitorRect area) {
        if (format.is_bgrx()) return {data, area.width, area.height, format.stride(area.width)};
        const std::size_t stride = std::size_t{area.width} * 4;
        if (converted_.size() != stride * area.height) converted_.resize(stride * area.height);
        converter_.prepare(format);
        converter_.convert(data, format.stride(area.width), area.width, area.height,
                           converted_.data());
        return {converted_.data(), area.width, area.height, stride};
    }

    std::expected<platform::FrameView, CaptureError> capture_shm(XcbConnection& x,
                                                                 platform::MonitorRect area) {
        auto format = root_format(x);
        if (!format) return std::unexpected(std::move(format).error());
        // A segment the size of the picture: made anew when the monitor's size changes.
        const std::size_t needed = format->stride(area.width) * area.height;
        if (shm_.size() != needed) {
            if (auto made = shm_.create(x, needed); !made) {
                shm_unusable_ = true;
                return std::unexpected(capture_error(made.error()));
            }
        }
        xcb_generic_error_t* error = nullptr;
        XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            x.get(),
            xcb_shm_get_image(x.get(), x.root(), static_cast<int16_t>(area.x),
                              static_cast<int16_t>(area.y), static_cast<uint16_t>(area.width),
                              static_cast<uint16_t>(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              shm_.id(), 0),
            &error));
        if (!reply) {
            std::string text = take_error_text(error);
            return std::unexpected(capture_error(std::move(text)));
        }
        return as_bgrx(*format, shm_.data(), area);
    }

    std::expected<platform::FrameView, CaptureError> capture_get_image(XcbConnection& x,
                                                                       platform::MonitorRect area) {
        auto format = root_format(x);
        if (!format) return std::unexpected(std::move(format).error());
        xcb_generic_error_t* error = nullptr;
        image_.reset(xcb_get_image_reply(
            x.get(),
            xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(),
                          static_cast<int16_t>(area.x), static_cast<int16_t>(area.y),
                          static_cast<uint16_t>(area.width), static_cast<uint16_t>(area.height),
                          ~0u),
            &error));
        if (!image_) {
            std::string text = take_error_text(error);
            return std::unexpected(capture_error(std::move(text)));
        }
        if (static_cast<std::size_t>(xcb_get_image_data_length(image_.get())) <
            format->stride(area.width) * area.height) {
            return std::unexpected(capture_error("short image reply"));
        }
        return as_bgrx(*format, xcb_get_image_data(image_.get()), area);
    }

    std::mutex mutex_;
    std::unique_ptr<XcbConnection> x_;
    ShmSegment shm_;
    bool use_shm_ = false;
    bool shm_unusable_ = false;
    std::optional<PixelFormat> format_;
    PixelConverter converter_;
    std::vector<std::uint8_t> converted_;
    XcbReply<xcb_get_image_reply_t> image_;  // the last GetImage picture, until the next capture
};

}  // namespace

std::unique_ptr<platform::ScreenCapture> make_x11_capture() {
    return std::make_unique<X11Capture>();
}

}  // namespace yelt::platform_linux
