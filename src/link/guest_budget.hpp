#pragma once
// The places of the connections that have not yet proven that they hold their device's key: from
// the accept, through the handshake, to the first sealed message that opens. So many in all and so
// many from one address, whatever the number of addresses and paired keys, so that what the
// unproven cost the PC stays bounded. A newcomer is never kept out: when the budget (or its
// address's share) is full, the connection that has gone longest without progress gives up its
// place and is closed. Holding connections open is then worth nothing; to keep a phone out, a peer
// would have to open the budget's worth of connections within one step of the phone's handshake.
//
//     auto budget = std::make_shared<GuestBudget>(128, 4);
//     GuestPlace place = budget->admit("192.168.1.20", close_it);  // may close another guest
//     place.progressed();                                       // upgrade, HELLO, WELCOME
//     place.release();                                          // at its proof; or when it goes
//
// Thread-safe: places are given on the accept loop and moved on by the connections' strands. The
// close of a guest that gives way is called outside the budget's lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace yelt::link {

class GuestBudget;

// Ends a guest's connection; called from any thread.
using GuestCloser = std::function<void()>;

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

    // The guest took a step of its handshake: it is the last to give way now.
    void progressed();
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
    GuestBudget(std::size_t total, std::size_t per_address)
        : total_(total), per_address_(per_address) {}

    // A place for a new connection from `address`. When the address holds its share, its own
    // guest longest without progress gives way; else, when all places are held, the guest
    // longest without progress of all. The one that gives way has its `close` called.
    [[nodiscard]] GuestPlace admit(std::string address, GuestCloser close);

    // Places held now, in all and by one address.
    [[nodiscard]] std::size_t held() const;
    [[nodiscard]] std::size_t held_by(const std::string& address) const;

    [[nodiscard]] std::size_t total() const { return total_; }
    [[nodiscard]] std::size_t per_address() const { return per_address_; }

  private:
    friend class GuestPlace;
    struct Guest {
        std::uint64_t id;
        std::string address;
        GuestCloser close;
    };
    using Guests = std::list<Guest>;  // longest without progress first

    void progressed(std::uint64_t id);
    void give_back(std::uint64_t id);
    // Takes the guest out of a locked budget.
    [[nodiscard]] Guest take(Guests::iterator it);

    const std::size_t total_;
    const std::size_t per_address_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 1;                                  // guarded by mutex_
    Guests guests_;                                              // guarded by mutex_
    std::unordered_map<std::uint64_t, Guests::iterator> by_id_;  // guarded by mutex_
    std::unordered_map<std::string, std::size_t> by_address_;    // guarded by mutex_; no zeros
};

}  // namespace yelt::link
