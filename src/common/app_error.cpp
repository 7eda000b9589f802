/*
 * Keeps each error kind's debug name and display prefix in a table indexed by the kind's number,
 * and builds the display and debug texts from that table. In the debug text the payload is quoted:
 * Io puts it in an Os form with its system code, and Json wraps it in Error.
 */
#include "common/app_error.hpp"

#include <array>

#include <fmt/format.h>

#include "common/text.hpp"

namespace yelt {
namespace {

struct KindNames {
    std::string_view name;
    std::string_view prefix;
};

// The entries follow the order of the Kind enum; reordering one without the other gives errors the
// wrong labels.
constexpr std::array<KindNames, 10> kKinds{{
    {"Io", "io error: "},
    {"Json", "serialization error: "},
    {"Http", "network error: "},
    {"Provider", "model provider error: "},
    {"Timeout", "request timed out: "},
    {"Protocol", "protocol error: "},
    {"Link", "link error: "},
    {"Store", "store error: "},
    {"Keychain", "keychain unavailable: "},
    {"Aborted", "task aborted: "},
}};

const KindNames& names(AppError::Kind kind) {
    // The kind's number indexes the table directly, without a check.
    return kKinds[static_cast<std::size_t>(kind)];
}

}  // namespace

AppError AppError::io(std::error_code code) {
    AppError error(Kind::Io, code.message());
    error.io_code_ = code;
    return error;
}

std::string_view app_error_prefix(AppError::Kind kind) {
    return names(kind).prefix;
}

std::string AppError::display() const {
    std::string out(names(kind_).prefix);
    out += payload_;
    return out;
}

std::string AppError::debug(bool pretty) const {
    std::string inner;
    switch (kind_) {
        case Kind::Io:
            // The doubled braces are fmt's literal braces, e.g. code 2 gives Os { code: 2,
            // message: <quoted payload> }.
            inner = fmt::format("Os {{ code: {}, message: {} }}", io_code_.value(),
                                text::debug_quote(payload_));
            break;
        case Kind::Json:
            inner = fmt::format("Error({})", text::debug_quote(payload_));
            break;
        default:
            inner = text::debug_quote(payload_);
            break;
    }
    if (pretty) return fmt::format("{}(\n    {},\n)", names(kind_).name, inner);
    return fmt::format("{}({})", names(kind_).name, inner);
}

}  // namespace yelt
