#pragma once
// Runs a function when the scope ends, on every path out of it (early returns and exceptions
// included), unless it is cancelled first: the undo step of a half-done operation.

#include <optional>
#include <utility>

namespace yelt {

template <typename F>
class [[nodiscard]] Cleanup {
  public:
    explicit Cleanup(F f) : f_(std::move(f)) {}
    Cleanup(const Cleanup&) = delete;
    Cleanup& operator=(const Cleanup&) = delete;
    ~Cleanup() {
        if (f_) (*f_)();
    }

    // The operation succeeded: nothing is to be undone.
    void cancel() { f_.reset(); }

  private:
    std::optional<F> f_;
};

}  // namespace yelt
