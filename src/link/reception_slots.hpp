#pragma once
// How many file receptions each device has running, so that one phone cannot open an unbounded
// number of transfers at once.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace yelt::link {

inline constexpr std::size_t kMaxReceptionsPerDevice = 4;

// Thread-safe; shared by every reception that one router starts.
class ReceptionSlots : public std::enable_shared_from_this<ReceptionSlots> {
  public:
    // Holds one device's place while its reception runs; destroying it frees the place.
    class Ticket {
      public:
        Ticket(std::shared_ptr<ReceptionSlots> slots, std::string device_id)
            : slots_(std::move(slots)), device_id_(std::move(device_id)) {}
        Ticket(Ticket&&) noexcept = default;
        Ticket& operator=(Ticket&&) = delete;
        Ticket(const Ticket&) = delete;
        ~Ticket();

      private:
        std::shared_ptr<ReceptionSlots> slots_;
        std::string device_id_;
    };

    explicit ReceptionSlots(std::size_t per_device = kMaxReceptionsPerDevice)
        : per_device_(per_device) {}

    // A place for one more reception of `device_id`; none while it already has the maximum.
    // The object must be owned by a shared_ptr.
    [[nodiscard]] std::optional<Ticket> try_take(std::string_view device_id);
    [[nodiscard]] std::size_t running(std::string_view device_id) const;

  private:
    void release(const std::string& device_id);

    const std::size_t per_device_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> running_;  // guarded by mutex_; no zero entries
};

}  // namespace yelt::link
