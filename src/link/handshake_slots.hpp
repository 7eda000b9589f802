#pragma once
// The places of the connections that are between accept and WELCOME: so many in all, and so many
// from one address, so that no peer (nor a host with a handful of addresses) can hold them all.
// A connection that finds no place is closed at once by the caller; nobody ever waits for one.
//
//     auto slots = std::make_shared<HandshakeSlots>(128, 4);
//     auto slot = slots->take("192.168.1.20");   // HandshakeSlot, or why there is none
//     ...                                         // the handshake
//     slot->release();                            // at WELCOME; or when the slot goes
//
// Thread-safe: slots are taken on the accept loop and released on the connections' strands.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace yelt::link {

class HandshakeSlots;

// One place, given back when released or destroyed, whichever comes first.
class HandshakeSlot {
  public:
    HandshakeSlot(HandshakeSlot&& other) noexcept = default;
    HandshakeSlot& operator=(HandshakeSlot&& other) noexcept;
    HandshakeSlot(const HandshakeSlot&) = delete;
    HandshakeSlot& operator=(const HandshakeSlot&) = delete;
    ~HandshakeSlot() { release(); }

    void release();

  private:
    friend class HandshakeSlots;
    HandshakeSlot(std::shared_ptr<HandshakeSlots> slots, std::string address)
        : slots_(std::move(slots)), address_(std::move(address)) {}

    std::shared_ptr<HandshakeSlots> slots_;
    std::string address_;
};

enum class NoSlot : std::uint8_t { AddressFull, AllFull };

class HandshakeSlots : public std::enable_shared_from_this<HandshakeSlots> {
  public:
    HandshakeSlots(std::size_t total, std::size_t per_address)
        : total_(total), per_address_(per_address) {}

    [[nodiscard]] std::expected<HandshakeSlot, NoSlot> take(std::string address);
    // Places held now, in all and by one address.
    [[nodiscard]] std::size_t held() const;
    [[nodiscard]] std::size_t held_by(const std::string& address) const;

    [[nodiscard]] std::size_t total() const { return total_; }
    [[nodiscard]] std::size_t per_address() const { return per_address_; }

  private:
    friend class HandshakeSlot;
    void give_back(const std::string& address);

    const std::size_t total_;
    const std::size_t per_address_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;                                     // guarded by mutex_
    std::unordered_map<std::string, std::size_t> by_address_;  // guarded by mutex_; no zeros
};

}  // namespace yelt::link
