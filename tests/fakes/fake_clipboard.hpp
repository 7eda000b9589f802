/*
 * Keeps the clipboard text in a public member; when error is set, both read_text and write_text
 * fail with it, and a failed write leaves text unchanged.
 */
#pragma once
// A clipboard held in memory.

#include "platform/clipboard.hpp"

namespace yelt::fakes {

class FakeClipboard final : public platform::Clipboard {
  public:
    std::expected<std::string, std::string> read_text() override {
        if (!error.empty()) return std::unexpected(error);
        return text;
    }
    std::expected<void, std::string> write_text(std::string_view t) override {
        if (!error.empty()) return std::unexpected(error);
        text = std::string(t);
        return {};
    }
    std::string text;
    std::string error;
};

}  // namespace yelt::fakes
