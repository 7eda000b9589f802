// AFL++ persistent-mode driver: one process runs many inputs from shared memory. Built only by the
// fuzzing build (afl-g++-fast defines the __AFL_* macros).

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "driver/fuzz_check.hpp"

__AFL_FUZZ_INIT();

int main() {
    __AFL_INIT();
    const unsigned char* buffer = __AFL_FUZZ_TESTCASE_BUF;
    while (__AFL_LOOP(10000)) {
        const auto size = static_cast<std::size_t>(__AFL_FUZZ_TESTCASE_LEN);
        // A copy of exactly this size, so that the sanitizer sees a read past the end.
        std::vector<std::uint8_t> input(buffer, buffer + size);
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return 0;
}
