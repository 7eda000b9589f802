#include "support/resident_memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator count; g++ ships no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace yelt::test_support {

std::uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

std::uint64_t heap_in_use_bytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Freed blocks in the address sanitizer's quarantine are not counted.
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

void PeakResidentMemory::sample() {
    while (!done_) {
        peak_ = std::max(peak_.load(), resident_bytes());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool measuring_here() {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's shadow memory grows with every byte touched: no figure of the program's
    // own.
    return false;
#elif defined(__SANITIZE_ADDRESS__)
    if (std::getenv("YELT_SMALL_QUARANTINE") != nullptr) return true;
    const char* given = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0) env.emplace_back(*e);
    // Freed blocks held in quarantine and the fake stacks of the stack-use-after-return check are
    // the sanitizer's memory, not the program's: the measuring run keeps both small.
    env.push_back(std::string("ASAN_OPTIONS=") + (given ? given : "") +
                  ":quarantine_size_mb=1:thread_local_quarantine_size_kb=64"
                  ":detect_stack_use_after_return=0");
    env.emplace_back("YELT_SMALL_QUARANTINE=1");
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args{
        "/proc/self/exe",
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    EXPECT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the measuring run failed";
    return false;
#else
    return true;
#endif
}

}  // namespace yelt::test_support
