#pragma once
// Resident and heap memory of the test process, for tests that bound what a piece of work holds.

#include <atomic>
#include <cstdint>
#include <thread>

namespace yelt::test_support {

// The process's resident memory now.
[[nodiscard]] std::uint64_t resident_bytes();

// The bytes the process's heap has handed out and not had back: what its live allocations hold,
// whatever the allocator keeps besides (the sanitizers' own count under them).
[[nodiscard]] std::uint64_t heap_in_use_bytes();

// The highest resident memory seen while it lives, sampled on a thread of its own.
class PeakResidentMemory {
  public:
    PeakResidentMemory() : sampler_([this] { sample(); }) {}
    ~PeakResidentMemory() { stop(); }
    std::uint64_t stop() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
        return peak_;
    }

  private:
    void sample();

    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::thread sampler_;
};

// AddressSanitizer keeps freed memory in a quarantine of up to 256 MiB before reusing it, which
// would count as growth: under it, the current test runs again in a child process with a small
// one, and this returns false after checking that the child passed. True in the process that is
// to measure.
[[nodiscard]] bool measuring_here();

}  // namespace yelt::test_support
