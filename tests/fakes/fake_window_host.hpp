/*
 * Public optional members set what the window reports for scale, size and monitor, and whether
 * resizes or tinting fail; every other call succeeds. Each successful call appends a text line to
 * a mutex-guarded list that calls() copies out. A successful resize also sets size to the
 * requested size times the scale, so a later inner_size reflects it.
 */
#pragma once
// A window that only records what was asked of it.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_host.hpp"

namespace yelt::fakes {

class FakeWindowHost final : public platform::WindowHost {
  public:
    // What the fake reports and how it fails; set before use.
    std::optional<double> scale = 1.0;
    std::optional<platform::PhysicalSize> size = platform::PhysicalSize{600, 840};
    std::optional<platform::MonitorInfo> monitor = platform::MonitorInfo{0, 0, 1920, 1080, 1.0};
    std::optional<std::string> tint_error;    // set_glass_tint fails with it
    std::optional<std::string> resize_error;  // set_inner_size and resize_centered fail with it

    // The calls, in order ("resize 78x78", "move 1826,410.4", "tint 178", ...).
    [[nodiscard]] std::vector<std::string> calls() const {
        std::scoped_lock lock(mutex_);
        return calls_;
    }

    // The members are returned as they stand, so a test can reset one to make its query report
    // nothing.
    std::optional<double> scale_factor() override { return scale; }
    std::optional<platform::PhysicalSize> inner_size() override { return size; }
    std::optional<platform::MonitorInfo> current_monitor() override { return monitor; }

    std::expected<void, std::string> set_inner_size(double width, double height) override {
        // A failing resize is neither recorded nor applied to size.
        if (resize_error) return std::unexpected(*resize_error);
        record("resize " + number(width) + "x" + number(height));
        // With scale 2.0, resizing to 300x420 makes size 600x840; an unset scale counts as 1.0.
        size = platform::PhysicalSize{width * scale.value_or(1.0), height * scale.value_or(1.0)};
        return {};
    }
    std::expected<void, std::string> set_position(double x, double y) override {
        record("move " + number(x) + "," + number(y));
        return {};
    }
    std::expected<void, std::string> set_always_on_top(bool on) override {
        record(on ? "on top" : "not on top");
        return {};
    }
    std::expected<void, std::string> resize_centered(double width, double height) override {
        if (resize_error) return std::unexpected(*resize_error);
        record("resize " + number(width) + "x" + number(height) + " centred");
        size = platform::PhysicalSize{width * scale.value_or(1.0), height * scale.value_or(1.0)};
        return {};
    }
    std::expected<void, std::string> focus() override {
        record("focus");
        return {};
    }
    std::expected<void, std::string> close() override {
        record("close");
        return {};
    }
    std::expected<void, std::string> set_glass_tint(std::uint8_t alpha) override {
        // A failing tint is not recorded.
        if (tint_error) return std::unexpected(*tint_error);
        record("tint " + std::to_string(alpha));
        return {};
    }

  private:
    // %g keeps the numbers short, printing 78 rather than 78.000000 and 410.4 as given.
    static std::string number(double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        return text;
    }
    // Guarded by the mutex so calls from several threads keep a whole, ordered list.
    void record(std::string call) {
        std::scoped_lock lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace yelt::fakes
