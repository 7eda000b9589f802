/*
 * Checks that each AppError kind displays as its own fixed prefix followed by the payload, that
 * the debug form quotes and escapes the payload in a compact or a multi-line layout, and that the
 * clock turns seconds and nanoseconds into whole Unix milliseconds.
 */
#include "common/app_error.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"

namespace yelt {
namespace {

TEST(AppError, DisplayIsThePrefixAndThePayload) {
    struct Case {
        AppError error;
        std::string display;
    };
    const Case cases[] = {
        {AppError::json("expected value at line 1 column 5"),
         "serialization error: expected value at line 1 column 5"},
        {AppError::http("connection refused"), "network error: connection refused"},
        {AppError::provider("bad"), "model provider error: bad"},
        {AppError::timeout("30 s"), "request timed out: 30 s"},
        {AppError::protocol("p"), "protocol error: p"},
        {AppError::link("l"), "link error: l"},
        {AppError::store("s"), "store error: s"},
        {AppError::keychain("P"), "keychain unavailable: P"},
        {AppError::aborted(""), "task aborted: "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.display(), c.display);
    // The io kind is built from an error code and displays the system's message for it.
    auto io = AppError::io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(io.display(), "io error: No such file or directory");
    // Pins the aborted kind's numeric value at 9.
    EXPECT_EQ(static_cast<int>(AppError::aborted("x").kind()), 9);
}

TEST(AppError, DebugFormQuotesThePayload) {
    EXPECT_EQ(AppError::http("say \"hi\"\n").debug(), R"(Http("say \"hi\"\n"))");
    // With true the payload goes on its own line, indented four spaces and followed by a comma.
    EXPECT_EQ(AppError::store("x").debug(true), "Store(\n    \"x\",\n)");
}

TEST(Clock, TruncatesToTheMillisecondAndIsZeroBeforeTheEpoch) {
    // Pairs are seconds and nanoseconds: 900,000 ns is 0.9 ms and truncates to 0, 1 s plus 500,000
    // ns gives 1000, and any negative time gives 0.
    EXPECT_EQ(unix_ms_from({0, 900'000}), 0u);
    EXPECT_EQ(unix_ms_from({1, 500'000}), 1000u);
    EXPECT_EQ(unix_ms_from({1, 999'999'999}), 1999u);
    EXPECT_EQ(unix_ms_from({-1, 999'999'999}), 0u);
    EXPECT_EQ(unix_ms_from({-86400, 0}), 0u);
    EXPECT_GT(now_ms(), 1'700'000'000'000u);
}

}  // namespace
}  // namespace yelt
