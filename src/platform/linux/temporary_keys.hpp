#pragma once
// The characters that the keyboard map lacks, bound for a while to keycodes that have no symbol.
// The record is shared by every input session of the process: a binding stays in place after the
// typing that made it, for reuse by the next one, and is undone in the background once it has not
// been used for a while, so that no client still translating a press meets a changed keycode.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/linux/keyboard_map.hpp"

namespace yelt::platform_linux {

class TemporaryKeys {
  public:
    using Clock = std::chrono::steady_clock;
    struct Binding {
        Keysym keysym = kNoSymbol;
        Clock::time_point last_used{};  // when its last press had been delivered
        int held = 0;                   // presses not yet released: never rebound meanwhile
    };
    using Bindings = std::map<std::uint8_t, Binding>;
    // Gives the keycodes back their empty map once presses delivered by `last_used` are handled.
    using Restore = std::function<void(const Bindings&, Clock::time_point last_used)>;

    // `linger`: how long bindings stay unused before they are undone.
    TemporaryKeys(Restore restore, Clock::duration linger);
    // Undoes what is still bound.
    ~TemporaryKeys();
    TemporaryKeys(const TemporaryKeys&) = delete;
    TemporaryKeys& operator=(const TemporaryKeys&) = delete;

    // Typing holds the lock throughout: one change of the map at a time.
    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // The record, only with the lock held.
    [[nodiscard]] Bindings& bindings() { return bindings_; }
    // Tells the restorer that the record changed.
    void changed() { wake_.notify_all(); }

  private:
    void run();

    Restore restore_;
    Clock::duration linger_;
    std::mutex mutex_;
    std::condition_variable wake_;
    Bindings bindings_;
    bool stopping_ = false;
    std::thread restorer_;
};

}  // namespace yelt::platform_linux
