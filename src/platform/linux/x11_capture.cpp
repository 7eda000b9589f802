#include "platform/linux/x11_capture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <cerrno>
#include <cstring>
#include <mutex>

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
        auto monitor = (*x)->primary_monitor();
        if (!monitor) return std::unexpected(std::move(monitor).error());
        auto area = clip_to_screen(**x, *monitor);
        if (!area) return std::unexpected(std::move(area).error());
        if (use_shm_) {
            auto shot = capture_shm(**x, *area);
            if (shot) {
                consume(*shot);
                return {};
            }
            if (!shm_unusable_) return std::unexpected(std::move(shot).error());
            log::warn(kTarget, "shared-memory capture unavailable, using GetImage",
                      {log::text("error", shot.error().detail)});
            use_shm_ = false;
        }
        return capture_get_image(**x, *area, consume);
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
            const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x_->get(), &xcb_shm_id);
            use_shm_ = ext != nullptr && ext->present != 0;
        }
        return x_.get();
    }

    // The monitor's part of the root window (a monitor may reach past the screen's edges).
    static std::expected<platform::MonitorRect, CaptureError> clip_to_screen(
        const XcbConnection& x, platform::MonitorRect m) {
        const std::int64_t left = std::max<std::int64_t>(m.x, 0);
        const std::int64_t top = std::max<std::int64_t>(m.y, 0);
        const std::int64_t right =
            std::min<std::int64_t>(std::int64_t{m.x} + m.width, x.screen().width_in_pixels);
        const std::int64_t bottom =
            std::min<std::int64_t>(std::int64_t{m.y} + m.height, x.screen().height_in_pixels);
        if (right <= left || bottom <= top) {
            return std::unexpected(capture_error("the primary monitor lies outside the screen"));
        }
        return platform::MonitorRect{
            static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
            static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
    }

    // Only 24- and 32-bit depths with 4-byte pixels in the server's usual byte order are read.
    static std::expected<void, CaptureError> check_format(const XcbConnection& x,
                                                          std::uint8_t depth) {
        const xcb_setup_t* setup = xcb_get_setup(x.get());
        if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
            return std::unexpected(capture_error("unsupported image byte order"));
        }
        for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
            if (it.data->depth == depth) {
                if (it.data->bits_per_pixel == 32 && (depth == 24 || depth == 32)) return {};
                break;
            }
        }
        return std::unexpected(capture_error(fmt::format("unsupported screen depth {}", depth)));
    }

    std::expected<platform::FrameView, CaptureError> capture_shm(XcbConnection& x,
                                                                 platform::MonitorRect area) {
        const std::size_t needed = std::size_t{area.width} * area.height * 4;
        if (shm_.size() < needed) {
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
            std::string text = error != nullptr ? xcb_error_text(*error) : "connection lost";
            std::free(error);
            return std::unexpected(capture_error(std::move(text)));
        }
        if (auto ok = check_format(x, reply->depth); !ok) return std::unexpected(ok.error());
        return platform::FrameView{shm_.data(), area.width, area.height,
                                   std::size_t{area.width} * 4};
    }

    std::expected<void, CaptureError> capture_get_image(
        XcbConnection& x, platform::MonitorRect area,
        const std::function<void(const platform::FrameView&)>& consume) {
        xcb_generic_error_t* error = nullptr;
        XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            x.get(),
            xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(),
                          static_cast<int16_t>(area.x), static_cast<int16_t>(area.y),
                          static_cast<uint16_t>(area.width), static_cast<uint16_t>(area.height),
                          ~0u),
            &error));
        if (!reply) {
            std::string text = error != nullptr ? xcb_error_text(*error) : "connection lost";
            std::free(error);
            return std::unexpected(capture_error(std::move(text)));
        }
        if (auto ok = check_format(x, reply->depth); !ok) return std::unexpected(ok.error());
        const std::size_t stride = std::size_t{area.width} * 4;
        if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) <
            stride * area.height) {
            return std::unexpected(capture_error("short image reply"));
        }
        consume({xcb_get_image_data(reply.get()), area.width, area.height, stride});
        return {};
    }

    std::mutex mutex_;
    std::unique_ptr<XcbConnection> x_;
    ShmSegment shm_;
    bool use_shm_ = false;
    bool shm_unusable_ = false;
};

}  // namespace

std::unique_ptr<platform::ScreenCapture> make_x11_capture() {
    return std::make_unique<X11Capture>();
}

}  // namespace yelt::platform_linux
