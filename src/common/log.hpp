#pragma once
// The structured logging facade: an event has a level, a target, a message and named fields. Events
// are filtered and formatted on the emitting thread and queued for the writer thread; before
// logging is started they are discarded.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace yelt::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// One named value of an event, already rendered: Text values are written in double quotes with
// escapes, Display and Debug values as they are.
struct Field {
    enum class Form : std::uint8_t { Text, Display, Debug };
    std::string_view name;
    Form form;
    std::string value;
};

// A plain text, written quoted: material="mica".
[[nodiscard]] inline Field text(std::string_view name, std::string_view value) {
    return {name, Field::Form::Text, std::string(value)};
}
// A value's display form, written unquoted: dir=/home/me/.local/share/com.yelt.desktop.
[[nodiscard]] inline Field display(std::string_view name, std::string_view value) {
    return {name, Field::Form::Display, std::string(value)};
}
// Numbers and booleans in their debug form: count=3, ok=true.
template <typename T>
requires std::is_arithmetic_v<T>
[[nodiscard]] Field value(std::string_view name, T value) {
    if constexpr (std::is_same_v<T, bool>) {
        return {name, Field::Form::Debug, value ? "true" : "false"};
    } else {
        return {name, Field::Form::Debug, std::to_string(value)};
    }
}

// Whether an event of this level and target passes the installed filter (false before start).
[[nodiscard]] bool enabled(Level level, std::string_view target);

// The most verbose level the installed filter lets through for some target; none before start or
// when the filter enables nothing.
[[nodiscard]] std::optional<Level> max_level();

// Emits one event; never blocks on file output.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Error, target, message, fields);
}

// The program's own targets.
inline constexpr std::string_view kAppTarget = "yelt_desktop";

// The targets under which our wrappers of the WebSocket, HTTP and HTTP-client layers log; the
// default filter keeps them at warn.
inline constexpr std::string_view kWebSocketTarget = "websocket";
inline constexpr std::string_view kHttpTarget = "http";
inline constexpr std::string_view kHttpClientTarget = "http_client";

}  // namespace yelt::log
