/*
 * Turns filter text into a LogFilter and answers whether an event passes it. The text is split on
 * commas into pieces, and each piece becomes a directive with a verbosity threshold: either the
 * default, with no target, or a threshold for a target prefix. add() keeps the targeted directives
 * sorted longest target first, so enabled() can stop at the first prefix that matches. parse fails
 * on the first bad piece, and parse_lenient reports bad pieces and skips them. from_env_value
 * falls back to the default text when the variable is unset, is not UTF-8 or fails to parse.
 */
#include "common/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "common/text.hpp"

namespace yelt::log {
namespace {

// A higher threshold lets more verbose events through. Threshold 0 ("off") passes nothing, because
// every level's verbosity is at least 1.
constexpr std::array<std::pair<std::string_view, int>, 6> kLevelNames{{
    {"off", 0},
    {"error", 1},
    {"warn", 2},
    {"info", 3},
    {"debug", 4},
    {"trace", 5},
}};

// Maps the enum, where Trace is 0, onto the threshold scale: Trace gives 5 and Error gives 1. An
// event passes when its verbosity is at most the threshold.
int verbosity(Level level) {
    return 5 - static_cast<int>(level);
}

// Only exact, case-sensitive words match, so "Info" or " info" is an error.
std::expected<int, std::string> parse_threshold(std::string_view word) {
    for (const auto& [name, threshold] : kLevelNames) {
        if (word == name) return threshold;
    }
    return std::unexpected(fmt::format(
        "invalid level `{}`: expected one of off, error, warn, info, debug, trace", word));
}

// The comma-separated pieces of a filter text, without the empty ones.
std::vector<std::string_view> pieces_of(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The `<=` also visits the text after the last comma. For "a,,b" the pieces are "a" and "b".
    // For a trailing comma the last find leaves end == size, so nothing is pushed and start goes
    // past the end.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

std::expected<LogFilter, std::string> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    for (auto piece : pieces_of(text)) {
        Directive directive;
        auto eq = piece.find('=');
        // A piece without '=' is a bare level; the directive keeps its empty target, so add()
        // treats it as the default.
        if (eq == std::string_view::npos) {
            auto threshold = parse_threshold(piece);
            if (!threshold) return std::unexpected(std::move(threshold).error());
            directive.threshold = *threshold;
        } else {
            auto target = piece.substr(0, eq);
            auto level = piece.substr(eq + 1);
            // "=info" fails here. "http=" passes this check but fails in parse_threshold on the
            // empty level.
            if (target.empty()) return std::unexpected("missing target before `=`");
            if (level.find('=') != std::string_view::npos)
                return std::unexpected("more than one `=` in a directive");
            // Span and field filters are not supported: no event carries spans.
            if (target.find_first_of("[]{}") != std::string_view::npos)
                return std::unexpected("span and field filters are not supported");
            auto threshold = parse_threshold(level);
            if (!threshold) return std::unexpected(std::move(threshold).error());
            // Nothing is trimmed: "http = warn" yields the level " warn", which fails.
            directive.target = std::string(target);
            directive.threshold = *threshold;
        }
        filter.add(std::move(directive));
    }
    return filter;
}

LogFilter LogFilter::parse_lenient(std::string_view text) {
    LogFilter filter;
    for (auto piece : pieces_of(text)) {
        // Each piece is parsed alone, so one bad piece does not discard the others. Its directives
        // then go through add(), so later pieces override earlier ones, as in parse.
        auto one = parse(piece);
        if (!one) {
            fmt::print(stderr, "ignoring `{}`: {}\n", piece, one.error());
            continue;
        }
        if (one->default_threshold_) filter.add({"", *one->default_threshold_});
        for (auto& directive : one->targeted_)
            filter.add(std::move(directive));
    }
    return filter;
}

LogFilter LogFilter::from_env_value(const char* value) {
    if (value == nullptr) return default_filter();
    std::string_view text(value);
    if (!text::is_valid_utf8(text)) return default_filter();
    // An empty value disables logging, unlike an unset one, which gives the default.
    if (text.empty()) return LogFilter{};
    auto parsed = parse(text);
    if (!parsed) return default_filter();
    return std::move(parsed).value();
}

LogFilter LogFilter::from_env() {
    // The constant is a string_view, so it is copied into a std::string to get a NUL-terminated
    // name for getenv.
    return from_env_value(std::getenv(std::string(kFilterEnvVar).c_str()));
}

std::string LogFilter::default_text() {
    return fmt::format("info,{}=info,{}=warn,{}=warn,{}=warn", kAppTarget, kWebSocketTarget,
                       kHttpTarget, kHttpClientTarget);
}

LogFilter LogFilter::default_filter() {
    return parse_lenient(default_text());
}

void LogFilter::add(Directive directive) {
    if (directive.target.empty()) {
        default_threshold_ = directive.threshold;  // a later default replaces an earlier one
        return;
    }
    auto same = std::find_if(targeted_.begin(), targeted_.end(),
                             [&](const Directive& d) { return d.target == directive.target; });
    if (same != targeted_.end()) {
        same->threshold = directive.threshold;  // a later directive for the same target wins
        return;
    }
    // Longest target first, so the first prefix that matches is the most specific one.
    auto at = std::find_if(targeted_.begin(), targeted_.end(), [&](const Directive& d) {
        return d.target.size() < directive.target.size();
    });
    targeted_.insert(at, std::move(directive));
}

bool LogFilter::enabled(Level level, std::string_view target) const {
    for (const auto& directive : targeted_) {
        // Matching is by plain string prefix: directive "http" also covers "httpx" when no longer
        // directive matches. The first match decides, even when it is less verbose than the
        // default.
        if (target.starts_with(directive.target)) return verbosity(level) <= directive.threshold;
    }
    return default_threshold_ && verbosity(level) <= *default_threshold_;
}

std::optional<Level> LogFilter::max_level() const {
    // With no default, the count starts at 0. Example: a highest threshold of 3 gives Level 5 - 3
    // = 2, which is Info.
    int most = default_threshold_.value_or(0);
    for (const auto& directive : targeted_)
        most = std::max(most, directive.threshold);
    if (most == 0) return std::nullopt;
    return static_cast<Level>(5 - most);
}

}  // namespace yelt::log
