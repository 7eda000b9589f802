#include "platform/linux/glib_log_bridge.hpp"

#include <glib.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/log.hpp"

namespace yelt::platform {
namespace {

log::Level level_of(GLogLevelFlags flags) {
    // The most severe level bit decides; GLib may also set the fatal and recursion flags.
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
    if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
    if (flags & G_LOG_LEVEL_DEBUG) return log::Level::Debug;
    return log::Level::Info;  // a level defined by the caller
}

std::string_view field_text(const GLogField& field) {
    if (field.value == nullptr) return {};
    const auto* chars = static_cast<const char*>(field.value);
    if (field.length < 0) return chars;
    return {chars, static_cast<std::size_t>(field.length)};
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                              gpointer) {
    auto level = level_of(flags);
    // The same gate as a record of the other facade: nothing beyond the filter's most verbose
    // level, which is none before logging starts.
    auto max = log::max_level();
    if (!max || level < *max) return G_LOG_WRITER_HANDLED;

    std::string_view target = kGlibNoDomainTarget;
    std::string_view message;
    for (gsize i = 0; i < n_fields; ++i) {
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
            target = field_text(fields[i]);
        } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
            message = field_text(fields[i]);
        }
    }
    if (target.empty()) target = kGlibNoDomainTarget;
    log::emit(level, target, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_log_bridge() {
    // GLib aborts when its writer is set twice.
    static std::once_flag once;
    std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

}  // namespace yelt::platform
