#pragma once
// The program's own error type for the model providers and the task machinery: ten kinds, each with
// a fixed display prefix.

#include <cstdint>
#include <string>
#include <system_error>

namespace yelt {

class AppError {
  public:
    // The order is the variant's number (0 to 9).
    enum class Kind : std::uint8_t {
        Io,
        Json,
        Http,
        Provider,
        Timeout,
        Protocol,
        Link,
        Store,
        Keychain,
        Aborted,
    };

    static AppError io(std::error_code code);
    static AppError json(std::string message) { return {Kind::Json, std::move(message)}; }
    static AppError http(std::string text) { return {Kind::Http, std::move(text)}; }
    static AppError provider(std::string text) { return {Kind::Provider, std::move(text)}; }
    static AppError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
    static AppError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
    static AppError link(std::string text) { return {Kind::Link, std::move(text)}; }
    static AppError store(std::string text) { return {Kind::Store, std::move(text)}; }
    static AppError keychain(std::string text) { return {Kind::Keychain, std::move(text)}; }
    static AppError aborted(std::string text) { return {Kind::Aborted, std::move(text)}; }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The payload's own display text: the system's message for Io, the reader's message for Json.
    [[nodiscard]] const std::string& payload() const { return payload_; }
    // For Io: the wrapped system error.
    [[nodiscard]] std::error_code io_code() const { return io_code_; }

    // "io error: ...", "serialization error: ...", ...: the prefix and the payload, nothing more.
    [[nodiscard]] std::string display() const;
    // The variant's name and the payload's debug form in parentheses; `pretty` puts the payload on
    // a line of its own, indented by four spaces and followed by a comma.
    [[nodiscard]] std::string debug(bool pretty = false) const;

    friend bool operator==(const AppError&, const AppError&) = default;

  private:
    AppError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
    std::error_code io_code_;
};

// The display prefix of a kind, e.g. "keychain unavailable: ".
[[nodiscard]] std::string_view app_error_prefix(AppError::Kind kind);

}  // namespace yelt
