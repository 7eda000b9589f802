#pragma once
// Which events are logged: directives "level" (the default for every target) or "target=level",
// the most specific matching directive deciding, as read from YELT_LOG or the built-in default.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace yelt::log {

inline constexpr std::string_view kFilterEnvVar = "YELT_LOG";

class LogFilter {
  public:
    // A filter without directives: it enables nothing.
    LogFilter() = default;

    // Parses comma-separated directives, skipping empty pieces; fails on the first bad piece.
    [[nodiscard]] static std::expected<LogFilter, std::string> parse(std::string_view text);

    // Parses like `parse` but skips a bad directive with the note "ignoring `{}`: {}" on standard
    // error and keeps the rest.
    [[nodiscard]] static LogFilter parse_lenient(std::string_view text);

    // The filter for a value of YELT_LOG (nullptr when unset): its directives when every piece
    // parses, none when it is empty (nothing is logged), else the default filter, silently.
    [[nodiscard]] static LogFilter from_env_value(const char* value);

    // `from_env_value` on the process environment.
    [[nodiscard]] static LogFilter from_env();

    // The default: info everywhere, warn for the WebSocket, HTTP and HTTP-client layers.
    [[nodiscard]] static LogFilter default_filter();
    [[nodiscard]] static std::string default_text();

    [[nodiscard]] bool enabled(Level level, std::string_view target) const;

    // The most verbose level some directive enables; none when every directive is "off".
    [[nodiscard]] std::optional<Level> max_level() const;

  private:
    // Verbosity threshold: 0 is off, 1 error ... 5 trace.
    struct Directive {
        std::string target;  // empty: the default for every target
        int threshold = 0;
    };

    void add(Directive directive);

    std::vector<Directive> targeted_;  // longest target first
    std::optional<int> default_threshold_;
};

}  // namespace yelt::log
