#pragma once
// The local ports of the program's own relay bridges' loopback connections to its link server. A
// relayed phone reaches the link server from 127.0.0.1 like every other relayed phone, so the
// server must not count these connections against that address's handshakes; a peer elsewhere
// cannot send from 127.0.0.1, nor from a port this program has bound.
//
//     auto mark = link->bridge_ports().mark(local_port);  // before connecting
//     ...                                                  // the server asks contains(port)
//                                                          // the mark goes with the connection

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace yelt::link {

class BridgePorts;

// Holds one port in the set while it lives.
class BridgePortMark {
  public:
    BridgePortMark() = default;
    BridgePortMark(BridgePortMark&& other) noexcept;
    BridgePortMark& operator=(BridgePortMark&& other) noexcept;
    BridgePortMark(const BridgePortMark&) = delete;
    BridgePortMark& operator=(const BridgePortMark&) = delete;
    ~BridgePortMark();

  private:
    friend class BridgePorts;
    BridgePortMark(std::shared_ptr<BridgePorts> ports, std::uint16_t port)
        : ports_(std::move(ports)), port_(port) {}

    std::shared_ptr<BridgePorts> ports_;
    std::uint16_t port_ = 0;
};

// Thread-safe: bridges mark on their strands, the accept loop asks on its own.
class BridgePorts : public std::enable_shared_from_this<BridgePorts> {
  public:
    [[nodiscard]] BridgePortMark mark(std::uint16_t port);
    [[nodiscard]] bool contains(std::uint16_t port) const;

  private:
    friend class BridgePortMark;
    void unmark(std::uint16_t port);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint16_t, std::size_t> ports_;  // guarded by mutex_; no zeros
};

}  // namespace yelt::link
