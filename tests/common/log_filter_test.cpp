#include "common/log_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace yelt::log {
namespace {

struct Probe {
    Level level;
    std::string_view target;
    bool expected;
};

void expect_probes(const LogFilter& filter, std::initializer_list<Probe> probes,
                   const std::string& label) {
    for (const auto& p : probes) {
        EXPECT_EQ(filter.enabled(p.level, p.target), p.expected)
            << label << ": level " << static_cast<int>(p.level) << " target " << p.target;
    }
}

TEST(LogFilter, EnvironmentValueDecidesTheFilter) {
    struct Case {
        const char* env;  // nullptr: unset
        std::optional<Level> max;
        std::initializer_list<Probe> probes;
    };
    const Case cases[] = {
        // Unset: the default, info everywhere and warn for the three library layers.
        {nullptr,
         Level::Info,
         {{Level::Warn, "websocket", true},
          {Level::Info, "websocket", false},
          {Level::Info, "http", false},
          {Level::Warn, "http", true},
          {Level::Info, "http_client", false},
          {Level::Info, "yelt_desktop::commands", true},
          {Level::Debug, "yelt_desktop::commands", false},
          {Level::Info, "Gtk", true},
          {Level::Debug, "Gtk", false}}},
        {"debug",
         Level::Debug,
         {{Level::Debug, "yelt_desktop", true},
          {Level::Debug, "websocket", true},
          {Level::Debug, "GLib-GIO", true},
          {Level::Trace, "yelt_desktop", false}}},
        // One bad piece throws the whole value away, silently.
        {"yelt_desktop=debug,foo=bar",
         Level::Info,
         {{Level::Debug, "yelt_desktop", false},
          {Level::Info, "yelt_desktop", true},
          {Level::Info, "websocket", false}}},
        // Most specific wins in both directions; the prefix is plain text.
        {"warn,yelt_desktop=debug,yelt_desktop::link=error",
         Level::Debug,
         {{Level::Debug, "yelt_desktop::commands", true},
          {Level::Warn, "yelt_desktop::link::server", false},
          {Level::Error, "yelt_desktop::link::server", true},
          {Level::Debug, "yelt_desktopx", true},
          {Level::Info, "other", false},
          {Level::Warn, "other", true}}},
        // Without a bare level, targets no directive names get nothing.
        {"yelt_desktop=trace",
         Level::Trace,
         {{Level::Trace, "yelt_desktop::a", true}, {Level::Error, "other", false}}},
        // Empty pieces are ignored; a later directive for the same target replaces the earlier.
        {",,info,,a=debug,a=error,",
         Level::Info,
         {{Level::Warn, "a", false}, {Level::Error, "a", true}, {Level::Info, "b", true}}},
        {"off,a=warn", Level::Warn, {{Level::Error, "b", false}, {Level::Warn, "a::x", true}}},
        {"off", std::nullopt, {{Level::Error, "a", false}}},
        // Present and empty: no directives, so nothing is logged.
        {"", std::nullopt, {{Level::Error, "yelt_desktop", false}, {Level::Error, "x", false}}},
        {",", std::nullopt, {{Level::Error, "x", false}}},
    };
    for (const auto& c : cases) {
        std::string label = c.env ? std::string("YELT_LOG=") + c.env : "unset";
        auto filter = LogFilter::from_env_value(c.env);
        EXPECT_EQ(filter.max_level(), c.max) << label;
        expect_probes(filter, c.probes, label);
    }
}

TEST(LogFilter, AnyBadPieceOrInvalidUnicodeMeansTheDefault) {
    const char* bad[] = {
        "INFO",             // levels are lower case
        "yelt_desktop",     // a target needs "=level"
        "a=",               // missing level
        "=info",            // missing target
        "a=info=debug",     // two '='
        "a[span]=debug",    // spans are not supported
        "a=3",              // no numeric levels
        " info",            // no trimming
        "info,warn,nope",   // the last piece alone spoils it
        "debug,\xff=info",  // not UTF-8, though it would parse
    };
    for (const char* env : bad) {
        auto filter = LogFilter::from_env_value(env);
        EXPECT_EQ(filter.max_level(), Level::Info) << env;
        EXPECT_TRUE(filter.enabled(Level::Info, "x")) << env;
        EXPECT_FALSE(filter.enabled(Level::Debug, "x")) << env;
        EXPECT_FALSE(filter.enabled(Level::Info, "websocket")) << env;
    }
}

TEST(LogFilter, DefaultTextNamesTheLibraryTargetsAndParsesWithoutNotes) {
    EXPECT_EQ(LogFilter::default_text(),
              "info,yelt_desktop=info,websocket=warn,http=warn,http_client=warn");
    ::testing::internal::CaptureStderr();
    auto filter = LogFilter::default_filter();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(filter.enabled(Level::Info, "yelt_desktop"));
}

TEST(LogFilter, LenientParseSkipsABadDirectiveWithANote) {
    ::testing::internal::CaptureStderr();
    auto filter = LogFilter::parse_lenient("info,foo=bar,a=debug");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ignoring `foo=bar`: invalid level `bar`: expected one of off, error, warn, info, "
              "debug, trace\n");
    EXPECT_TRUE(filter.enabled(Level::Debug, "a"));
    EXPECT_TRUE(filter.enabled(Level::Info, "foo"));
    EXPECT_FALSE(filter.enabled(Level::Debug, "foo"));
}

}  // namespace
}  // namespace yelt::log
