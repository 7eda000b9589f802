#pragma once
// An owned buffer for key material: its bytes are overwritten with zeros when it is destroyed or
// assigned over, and a copy is only ever made on purpose (clone).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace yelt::crypto {

// Overwrites the bytes with zeros, in a way the compiler cannot drop as a dead store.
void wipe(std::span<std::uint8_t> bytes) noexcept;

class SecretBytes {
  public:
    SecretBytes() = default;
    // `size` zero bytes.
    explicit SecretBytes(std::size_t size);
    // A copy of `bytes`; the caller remains responsible for wiping its own buffer.
    explicit SecretBytes(std::span<const std::uint8_t> bytes);
    // `size` bytes from the operating system's random source.
    [[nodiscard]] static SecretBytes random(std::size_t size);

    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    // The moved-from buffer is left empty.
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    [[nodiscard]] SecretBytes clone() const { return SecretBytes(span()); }
    // Wipes the bytes and leaves the buffer empty.
    void clear() noexcept;

    [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.get(); }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] std::uint8_t* begin() noexcept { return data(); }
    [[nodiscard]] std::uint8_t* end() noexcept { return data() + size_; }
    [[nodiscard]] const std::uint8_t* begin() const noexcept { return data(); }
    [[nodiscard]] const std::uint8_t* end() const noexcept { return data() + size_; }
    [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {data(), size_}; }
    [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {data(), size_}; }

  private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
};

// A secret text (an API key, a password) kept in a SecretBytes: wiped when destroyed or assigned
// over, copied only on purpose.
class SecretText {
  public:
    SecretText() = default;
    // A copy of `text`; the caller remains responsible for wiping its own buffer.
    explicit SecretText(std::string_view text);
    // Takes the text out of `text` and overwrites what `text` held.
    [[nodiscard]] static SecretText take(std::string& text);
    // The parts one after the other, put together in the wiping buffer itself.
    [[nodiscard]] static SecretText joined(std::initializer_list<std::string_view> parts);

    [[nodiscard]] SecretText clone() const { return SecretText(view()); }
    [[nodiscard]] std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
    }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
    void clear() noexcept { bytes_.clear(); }

  private:
    SecretBytes bytes_;
};

}  // namespace yelt::crypto
