#pragma once
// The places of the connections that have not yet proven that they hold their device's key: from
// the accept, through the handshake, to the first sealed message that opens. So many in all and so
// many from one address, whatever the number of addresses and paired keys, so that what the
// unproven cost the PC stays bounded. A newcomer is never kept out: when its address holds its
// share, or all places are held, a guest gives up its place and is closed. It comes from the
// address that holds the most guests, the newcomer counted with its own; among those, it is the
// one that has got least far (TCP only, upgraded, welcomed), and among equals the one longest at
// its stage. So, however fast they come, connections never take the place of a guest that is
// alone at its address while the addresses that hold a guest, counting every one (that guest's and
// the newcomer's included), are no more than there are places (one of them always holds more);
// nor do connections that get less far than that guest, from any number of addresses, while the
// other places are theirs. A peer with as many addresses as there are places, whose connections
// get as far as that guest and are renewed as they are closed, takes its place every time, for as
// long as the peer stays: only a connection that holds no place (a relay bridge's) is safe from it.
//
//     auto budget = std::make_shared<GuestBudget>(128, 4);
//     GuestPlace place = budget->admit("192.168.1.20", close_it);  // may close another guest
//     place.reached(GuestStage::Upgraded);                      // and at its WELCOME
//     place.release();                                          // at its proof; or when it goes
//
// Thread-safe: places are given on the accept loop and moved on by the connections' strands. The
// close of a guest that gives way is called outside the budget's lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace yelt::link {

class GuestBudget;

// How far a guest has got: the further, the later it gives way.
enum class GuestStage : std::uint8_t { TcpOnly, Upgraded, Welcomed };

// Ends a guest's connection because it gave way to a newcomer from the address given; called from
// any thread.
using GuestCloser = std::function<void(const std::string& newcomer)>;

// One place, given back when released or destroyed, whichever comes first; a place taken for a
// newcomer is gone already, and giving it back does nothing.
class GuestPlace {
  public:
    GuestPlace() = default;
    GuestPlace(GuestPlace&& other) noexcept;
    GuestPlace& operator=(GuestPlace&& other) noexcept;
    GuestPlace(const GuestPlace&) = delete;
    GuestPlace& operator=(const GuestPlace&) = delete;
    ~GuestPlace() { release(); }

    // The guest got this far: among the guests at this stage, it is now the last to give way.
    // Nothing when it is there already.
    void reached(GuestStage stage);
    void release();

  private:
    friend class GuestBudget;
    GuestPlace(std::shared_ptr<GuestBudget> budget, std::uint64_t id)
        : budget_(std::move(budget)), id_(id) {}

    std::shared_ptr<GuestBudget> budget_;
    std::uint64_t id_ = 0;
};

class GuestBudget : public std::enable_shared_from_this<GuestBudget> {
  public:
    // `per_address` is at least 1.
    GuestBudget(std::size_t total, std::size_t per_address);

    // A place for a new connection from `address`; when one must be freed for it, the guest that
    // gives way (see above) has its `close` called.
    [[nodiscard]] GuestPlace admit(std::string address, GuestCloser close);

    // Places held now, in all and by one address.
    [[nodiscard]] std::size_t held() const;
    [[nodiscard]] std::size_t held_by(const std::string& address) const;

  private:
    friend class GuestPlace;
    // An address's entry in by_address_: its text and the places it holds. Map nodes stay where
    // they are, so guests point at theirs.
    using Address = std::pair<const std::string, std::size_t>;
    struct Guest {
        std::uint64_t id;
        Address* address;
        GuestStage stage;
        std::uint64_t since;  // the step at which it reached its stage: the smaller, the staler
        GuestCloser close;
    };

    void reached(std::uint64_t id, GuestStage stage);
    void give_back(std::uint64_t id);
    // The position of the guest that makes room for a newcomer from `own` (null: an address that
    // holds none); a locked budget that holds at least one guest.
    [[nodiscard]] std::size_t giving_way(const Address* own) const;
    // Takes the guest at `index` out of a locked budget.
    [[nodiscard]] Guest take(std::size_t index);

    const std::size_t total_;
    const std::size_t per_address_;
    mutable std::mutex mutex_;
    std::uint64_t steps_ = 0;                                  // guarded by mutex_; ids and stages
    std::vector<Guest> guests_;                                // guarded by mutex_; in no order
    std::unordered_map<std::uint64_t, std::size_t> index_;     // guarded by mutex_; id to position
    std::unordered_map<std::string, std::size_t> by_address_;  // guarded by mutex_; no zeros
};

}  // namespace yelt::link
