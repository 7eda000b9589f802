#include "desktop_io/desktop_executor.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "desktop_io/click_at.hpp"
#include "desktop_io/coordinate_mapping.hpp"
#include "desktop_io/file_tools.hpp"
#include "desktop_io/key_names.hpp"

namespace yelt::desktop_io {
namespace {

using Outcome = std::expected<ActionOutcome, std::string>;
using platform::MouseButton;

Outcome fail(std::string text) {
    return std::unexpected(std::move(text));
}

// Built in place: g++ 12 takes the move of a returned ActionOutcome for a read of the
// optional's variant before it is set.
Outcome with_data(json::Object data) {
    Outcome outcome(std::in_place);
    outcome->data.emplace(std::move(data));
    return outcome;
}

class Executor {
  public:
    Executor(const DesktopPorts& ports, std::stop_token stop) : ports_(ports), stop_(stop) {}

    // The model's position (in the screenshot it was shown) as a pixel of the primary monitor.
    std::expected<PixelPoint, std::string> to_monitor(std::int32_t x, std::int32_t y) {
        auto monitor = ports_.observer.primary_monitor();
        if (!monitor) return std::unexpected(fmt::format("mouse move failed: {}", monitor.error()));
        return screenshot_to_monitor({x, y}, {monitor->width, monitor->height});
    }

    Outcome click(std::int32_t x, std::int32_t y, MouseButton button, std::uint32_t count) {
        auto at = to_monitor(x, y);
        if (!at) return fail(std::move(at).error());
        auto clicked = click_at(ports_.input, at->x, at->y, button, count);
        if (!clicked) return fail(std::move(clicked).error());
        return ActionOutcome{};
    }

    Outcome operator()(const Tap& a) {
        if (!a.x || !a.y) return fail("desktop tap requires x/y coordinates");
        return click(*a.x, *a.y, MouseButton::Left, 1);
    }
    Outcome operator()(const LongPress&) { return fail("long_press is not supported on desktop"); }
    Outcome operator()(const Swipe&) {
        return fail("swipe is not supported on desktop — use scroll");
    }
    Outcome operator()(const Type& a) {
        auto session = ports_.input.new_session();
        if (!session) return fail(std::move(session).error());
        if (a.text.find('\0') != std::string::npos) {
            return fail("type failed: invalid input (the text contained a null byte)");
        }
        if (auto typed = (*session)->type_text(a.text); !typed) {
            return fail(fmt::format("type failed: {}", typed.error()));
        }
        return ActionOutcome{};
    }
    Outcome operator()(const Key& a) {
        if (a.key != PhoneKey::Enter) {
            return fail(fmt::format("key '{}' is a phone action; not supported on desktop",
                                    phone_key_name(a.key)));
        }
        auto session = ports_.input.new_session();
        if (!session) return fail(std::move(session).error());
        const platform::Key enter = platform::NamedKey::Enter;
        if (auto tapped = (*session)->tap(enter); !tapped) {
            return fail(fmt::format("key failed: {}", tapped.error()));
        }
        return ActionOutcome{};
    }
    Outcome operator()(const OpenApp& a) {
        if (auto opened = ports_.opener.open(a.query); !opened) {
            return fail(fmt::format("open_app '{}' failed: {}", a.query, opened.error()));
        }
        return ActionOutcome{};
    }
    Outcome operator()(const Wait& a) {
        // Cancellation only cuts the sleep short: the result is dropped then anyway.
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        (void)wake.wait_for(lock, stop_, std::chrono::milliseconds(std::min(a.ms, kMaxWaitMs)),
                            [] { return false; });
        return ActionOutcome{};
    }
    Outcome operator()(const Done&) { return terminal(); }
    Outcome operator()(const AskUser&) { return terminal(); }
    Outcome operator()(const Click& a) { return click(a.x, a.y, MouseButton::Left, 1); }
    Outcome operator()(const DoubleClick& a) { return click(a.x, a.y, MouseButton::Left, 2); }
    Outcome operator()(const RightClick& a) { return click(a.x, a.y, MouseButton::Right, 1); }
    Outcome operator()(const Hotkey& a) {
        std::vector<platform::Key> keys;
        for (const auto& name : a.keys) {
            auto key = parse_key_name(name);
            if (!key) return fail(std::move(key).error());
            keys.push_back(*key);
        }
        auto session = ports_.input.new_session();
        if (!session) return fail(std::move(session).error());
        // Keys left held by a failure are released when the session ends.
        for (const auto& key : keys) {
            if (auto pressed = (*session)->press(key); !pressed) {
                return fail(fmt::format("key press failed: {}", pressed.error()));
            }
        }
        for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
            if (auto released = (*session)->release(*key); !released) {
                return fail(fmt::format("key release failed: {}", released.error()));
            }
        }
        return ActionOutcome{};
    }
    Outcome operator()(const Scroll& a) {
        auto session = ports_.input.new_session();
        if (!session) return fail(std::move(session).error());
        if (a.x && a.y) {
            auto at = to_monitor(*a.x, *a.y);
            if (!at) return fail(std::move(at).error());
            if (auto moved = (*session)->move_pointer(at->x, at->y); !moved) {
                return fail(fmt::format("mouse move failed: {}", moved.error()));
            }
        }
        const std::int32_t notches = std::clamp(a.dy, -kMaxScrollNotches, kMaxScrollNotches);
        if (auto scrolled = (*session)->scroll(notches); !scrolled) {
            return fail(fmt::format("scroll failed: {}", scrolled.error()));
        }
        return ActionOutcome{};
    }
    Outcome operator()(const ShellConfirmed& a) {
        auto ran = ports_.processes.run_shell(a.cmd, stop_);
        if (!ran) return fail(fmt::format("shell failed: {}", ran.error()));
        std::string output = text::to_valid_utf8(ran->out);
        if (ran->exit_code != 0) output += text::to_valid_utf8(ran->err);
        const std::string_view shown = text::cut_chars(text::trim(output), kShellOutputChars);
        const std::string exit =
            ran->exit_code ? fmt::format("Some({})", *ran->exit_code) : std::string("None");
        return with_data({{"output", fmt::format("exit={}: {}", exit, shown)}});
    }
    Outcome operator()(const ListDir& a) { return list_dir(a.path); }
    Outcome operator()(const SearchFiles& a) {
        return search_files(a.root, a.query, a.max_results);
    }
    Outcome operator()(const ReadFile& a) { return read_file(a.path, a.max_bytes); }
    Outcome operator()(const TakeScreenshot&) {
        auto shot = ports_.observer.capture_jpeg();
        if (!shot) return fail(std::move(shot).error());
        return ActionOutcome{json::Object{{"w", shot->width}, {"h", shot->height}},
                             InMemoryFile{fmt::format("screenshot-{}.jpg", now_ms()),
                                          std::string(kScreenshotMime), std::move(shot->jpeg)}};
    }
    Outcome operator()(const ShareFile& a) { return share_file(a.path); }
    Outcome operator()(const WriteFile& a) { return write_file(a.path, a.content, a.append); }
    Outcome operator()(const RunApp& a) {
        if (auto started = ports_.processes.start_program(a.path, a.args); !started) {
            return fail(fmt::format("run_app failed: {}", started.error()));
        }
        return ActionOutcome{};
    }
    Outcome operator()(const OpenUrl& a) {
        if (auto opened = ports_.opener.open(a.url); !opened) {
            return fail(fmt::format("open_url failed: {}", opened.error()));
        }
        return ActionOutcome{};
    }
    Outcome operator()(const ClipboardRead&) {
        auto read = ports_.clipboard.read_text();
        if (!read) return fail(fmt::format("clipboard_read failed: {}", read.error()));
        return with_data({{"text", trim_end(text::to_valid_utf8(*read))}});
    }
    Outcome operator()(const ClipboardWrite& a) {
        if (auto written = ports_.clipboard.write_text(a.text); !written) {
            return fail(fmt::format("clipboard_write failed: {}", written.error()));
        }
        return ActionOutcome{};
    }
    Outcome operator()(const McpTool& a) {
        return fail(fmt::format("MCP tool '{}' is not available in this build yet", a.tool));
    }

  private:
    static Outcome terminal() { return fail("terminal action reached the executor — brain bug"); }

    // `s` without its trailing white space; leading white space stays.
    static std::string trim_end(const std::string& s) {
        const std::string_view trimmed = text::trim(s);
        if (trimmed.empty()) return {};
        return s.substr(0, static_cast<std::size_t>(trimmed.data() - s.data()) + trimmed.size());
    }

    const DesktopPorts& ports_;
    std::stop_token stop_;
};

}  // namespace

std::expected<ActionOutcome, std::string> execute_desktop_action(const DesktopPorts& ports,
                                                                 const Action& action,
                                                                 std::stop_token stop) {
    Executor executor(ports, stop);
    return std::visit(executor, action);
}

}  // namespace yelt::desktop_io
