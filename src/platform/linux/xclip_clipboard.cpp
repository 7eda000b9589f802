#include "platform/linux/xclip_clipboard.hpp"

#include "platform/linux/posix_process.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "common/text.hpp"

namespace yelt::platform_linux {
namespace {

class XclipClipboard final : public platform::Clipboard {
  public:
    explicit XclipClipboard(std::chrono::seconds limit) : limit_(limit) {}

    std::expected<std::string, std::string> read_text() override {
        ProgramRun run;
        run.argv = {"xclip", "-selection", "clipboard", "-o"};
        run.limit = limit_;
        auto ran = run_program(run, {});
        if (!ran) return std::unexpected(std::move(ran).error());
        // xclip exits 1 on an empty clipboard: the empty text is the answer then.
        return std::move(ran->out);
    }

    std::expected<void, std::string> write_text(std::string_view text) override {
        // xclip forks a helper that serves the selection after it exits: the helper must not hold
        // our pipes (output to /dev/null, its error output read only until xclip ends) and must
        // survive the limit (only the direct child is killed there).
        ProgramRun run;
        run.argv = {"xclip", "-selection", "clipboard", "-i"};
        run.input = std::string(text);
        run.capture_output = false;
        run.capture_error = true;
        run.kill_group = false;
        run.limit = limit_;
        auto ran = run_program(run, {});
        if (!ran) return std::unexpected(std::move(ran).error());
        if (ran->exit_code != 0) {
            // It took the text and then failed (it cannot open the display): its own words.
            std::string_view said = text::trim(ran->err);
            if (!said.empty()) return std::unexpected(std::string(said));
            if (!ran->exit_code) return std::unexpected(std::string("xclip was ended by a signal"));
            return std::unexpected(fmt::format("xclip exited with status {}", *ran->exit_code));
        }
        // xclip exits before its helper has taken the selection: until then the clipboard still
        // holds the old text, and a paste or a read at once would get that. Wait, briefly, until
        // the new text is what the clipboard serves.
        const auto deadline = std::chrono::steady_clock::now() + kServedLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto served = read_text();
            if (served && *served == text) break;
            std::this_thread::sleep_for(kServedPoll);
        }
        return {};
    }

  private:
    static constexpr auto kServedLimit = std::chrono::seconds(2);
    static constexpr auto kServedPoll = std::chrono::milliseconds(5);
    std::chrono::seconds limit_;
};

}  // namespace

std::unique_ptr<platform::Clipboard> make_xclip_clipboard(std::chrono::seconds limit) {
    return std::make_unique<XclipClipboard>(limit);
}

}  // namespace yelt::platform_linux
