#pragma once
// What every fuzz harness shares: the entry point each defines (the libFuzzer signature, so any
// engine can drive it) and the property check that stops the run with a readable report.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace yelt::fuzz {

[[noreturn]] inline void property_failed(const char* file, int line, const char* condition,
                                         std::string_view detail) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, condition);
    if (!detail.empty())
        std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::fflush(stderr);
    std::abort();  // a crash is what every engine records as a finding
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace yelt::fuzz

// Stops the run when `condition` is false; `detail` (anything convertible to std::string_view)
// says what was seen.
#define FUZZ_CHECK(condition, detail)                                                              \
    do {                                                                                           \
        if (!(condition)) ::yelt::fuzz::property_failed(__FILE__, __LINE__, #condition, (detail)); \
    } while (false)
