/*
 * FakeInput hands out FakeInputSession objects that all append to its one InputLog, bracketing
 * each session with "begin" and "end" lines. A session tracks the keys it pressed. When destroyed,
 * it logs an auto-release for each key still held, in reverse press order, so tests can see keys
 * left down. sessions_open counts the sessions alive now.
 */
#pragma once
// Records every input operation as a line ("move 960,540", "click left", "press ctrl", ...); an
// operation whose name is in `fail` fails with "boom".

#include <set>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/input.hpp"

namespace yelt::fakes {

// Gives a key a stable text for log lines: a character as U+ with at least four hex digits (e.g.
// 'a' as U+0061), a named key as its enum number.
inline std::string key_text(const platform::Key& key) {
    if (const auto* c = std::get_if<char32_t>(&key))
        return fmt::format("U+{:04X}", static_cast<unsigned>(*c));
    return fmt::format("named{}", static_cast<int>(std::get<platform::NamedKey>(key)));
}

struct InputLog {
    std::vector<std::string> events;
    std::set<std::string> fail;  // "session", "move", "click", "press", "release", "type", "scroll"
    // Raised in each session's constructor and lowered in its destructor.
    int sessions_open = 0;
};

class FakeInputSession final : public platform::InputSession {
  public:
    explicit FakeInputSession(InputLog& log) : log_(log) { ++log_.sessions_open; }
    ~FakeInputSession() override {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it)
            log_.events.push_back("auto-release " + *it);
        log_.events.push_back("end");
        --log_.sessions_open;
    }
    std::expected<void, std::string> move_pointer(std::int32_t x, std::int32_t y) override {
        return record("move", fmt::format("move {},{}", x, y));
    }
    std::expected<void, std::string> click(platform::MouseButton b) override {
        return record("click", b == platform::MouseButton::Left ? "click left" : "click right");
    }
    std::expected<void, std::string> press(const platform::Key& key) override {
        auto r = record("press", "press " + key_text(key));
        // Only a successful press is held; a release removes every held entry with the same text.
        if (r) held_.push_back(key_text(key));
        return r;
    }
    std::expected<void, std::string> release(const platform::Key& key) override {
        auto r = record("release", "release " + key_text(key));
        if (r) std::erase(held_, key_text(key));
        return r;
    }
    std::expected<void, std::string> type_text(std::string_view text) override {
        return record("type", "type " + std::string(text));
    }
    std::expected<void, std::string> scroll(std::int32_t notches) override {
        return record("scroll", fmt::format("scroll {}", notches));
    }

  private:
    std::expected<void, std::string> record(const std::string& op, std::string line) {
        // A failing operation is not logged, so a failed press or release also leaves held_
        // unchanged.
        if (log_.fail.count(op)) return std::unexpected("boom");
        log_.events.push_back(std::move(line));
        return {};
    }
    InputLog& log_;
    std::vector<std::string> held_;
};

class FakeInput final : public platform::InputDevice {
  public:
    std::expected<std::unique_ptr<platform::InputSession>, std::string> new_session() override {
        // A failed session start logs nothing, not even "begin".
        if (log.fail.count("session")) return std::unexpected("no input");
        log.events.push_back("begin");
        return std::make_unique<FakeInputSession>(log);
    }
    InputLog log;
};

}  // namespace yelt::fakes
