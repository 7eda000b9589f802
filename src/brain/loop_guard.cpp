/*
 * Builds the two guards that stop a task making no progress: a step-budget check with its abort
 * texts, and a loop key joining an action's JSON to a 64-bit hash of the visible screen.
 * screen_signature feeds the foreground label, each node's text and description, each window title
 * and the screenshot's base64 into a streaming SipHash-1-3 hasher, always in that order, so an
 * unchanged screen gives the same number. LoopDetector::add keeps the newest kLoopRepeat keys and
 * reports a loop once they all match.
 */
#include "brain/loop_guard.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>

#include "brain/observation_text.hpp"

namespace yelt::brain {
namespace {

// Streaming SipHash-1-3: one compression round per 8-byte word, three to finish.
class SipHasher13 {
  public:
    void write(std::string_view bytes) {
        for (char c : bytes)
            write_byte(static_cast<std::uint8_t>(c));
    }
    // Little-endian: the lowest byte goes first, so 1 is written as 01 followed by seven 00 bytes.
    void write_u64(std::uint64_t n) {
        for (int i = 0; i < 8; ++i)
            write_byte(static_cast<std::uint8_t>(n >> (8 * i)));
    }
    // A text: its bytes and then 0xFF, so that texts next to each other cannot run together.
    void write_text(std::string_view s) {
        write(s);
        write_byte(0xFF);
    }
    // A present text is preceded by 1 and an absent one by 0, so a missing text and an empty text
    // hash differently.
    void write_optional_text(const std::optional<std::string>& s) {
        if (s) {
            write_u64(1);
            write_text(*s);
        } else {
            write_u64(0);
        }
    }

    // The 0 to 7 leftover bytes sit in the low bytes of tail_, and the low byte of the total
    // length goes in the top byte; after 11 bytes, b is 0x0B << 56 | tail_ holding 3 bytes. finish
    // changes the state, so it gives its result once.
    [[nodiscard]] std::uint64_t finish() {
        std::uint64_t b = (length_ & 0xFF) << 56 | tail_;
        v3_ ^= b;
        round();
        v0_ ^= b;
        v2_ ^= 0xFF;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

  private:
    // Bytes fill tail_ from the lowest byte up; each eighth byte completes a word, which is mixed
    // in with a single round before tail_ is cleared.
    void write_byte(std::uint8_t byte) {
        tail_ |= static_cast<std::uint64_t>(byte) << (8 * (length_ % 8));
        ++length_;
        if (length_ % 8 == 0) {
            v3_ ^= tail_;
            round();
            v0_ ^= tail_;
            tail_ = 0;
        }
    }
    void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    // Keys k0 = k1 = 0.
    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    std::uint64_t tail_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace

// A max_steps of 0 means no budget and never ends the task; with 10, the task ends once
// steps_taken reaches 10.
bool step_budget_exhausted(std::uint32_t max_steps, std::uint32_t steps_taken) {
    return max_steps != 0 && steps_taken >= max_steps;
}

std::string step_budget_text(std::uint32_t max_steps) {
    return fmt::format("aborted: step budget of {} exhausted without completing the task",
                       max_steps);
}

std::string loop_detected_text(std::string_view action_kind, std::string_view foreground) {
    return fmt::format("aborted: loop detected \u2014 action {} repeated {}x on '{}'", action_kind,
                       kLoopRepeat, foreground);
}

// A window whose title is missing or not a string is written as absent, so it still takes a place
// in the sequence.
std::uint64_t screen_signature(const desktop_io::Observation& observation,
                               std::string_view foreground) {
    SipHasher13 h;
    h.write_text(foreground);
    if (observation.a11y_tree) {
        for (const desktop_io::A11yNode& node : observation.a11y_tree->nodes) {
            h.write_optional_text(node.text);
            h.write_optional_text(node.desc);
        }
    }
    if (observation.app_state) {
        const json::Value* windows = observation.app_state->find("windows");
        if (windows && windows->is_array()) {
            for (const json::Value& window : *windows->as_array()) {
                const json::Value* title = window.find("title");
                const std::string* s = title ? title->as_string() : nullptr;
                h.write_optional_text(s ? std::optional<std::string>(*s) : std::nullopt);
            }
        }
    }
    // The whole base64 text is hashed, so any change to the encoded image changes the signature
    // even when every label stays the same.
    if (observation.screenshot) h.write_text(observation.screenshot->b64);
    return h.finish();
}

std::string loop_key(std::string_view action_json, const desktop_io::Observation& observation) {
    return fmt::format("{}|{}", action_json,
                       screen_signature(observation, foreground_title(observation)));
}

// With A, B, B kept, adding B drops A and leaves B, B, B, which returns true; fewer than three
// keys can never be a loop.
bool LoopDetector::add(std::string key) {
    if (keys_.size() == kLoopRepeat) keys_.erase(keys_.begin());
    keys_.push_back(std::move(key));
    if (keys_.size() < kLoopRepeat) return false;
    const std::string& last = keys_.back();
    // The vector is capped at kLoopRepeat, so this compares every kept key with the newest one.
    for (std::size_t i = keys_.size() - kLoopRepeat; i < keys_.size(); ++i) {
        if (keys_[i] != last) return false;
    }
    return true;
}

}  // namespace yelt::brain
