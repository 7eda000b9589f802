#pragma once
// A host that opens connections to the link server as fast as the server takes them, from many
// loopback addresses (127.0.1.1, 127.0.1.2, ...): each address keeps a few connections under way on
// non-blocking sockets, and opens another the moment the server ends one. TCP only, or with the
// WebSocket upgrade sent at once; either way it sends nothing more. One thread plays the whole host
// (more threads would measure the sanitizer's per-thread memory), and it stops by itself at its
// time limit, or when stopped or destroyed.
//
//     ConnectionSpray spray({.port = port, .upgrade = true});
//     ... a phone connects meanwhile ...
//     const double rate = spray.per_second();

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "link/raw_peer.hpp"

namespace yelt::link::test {

class ConnectionSpray {
  public:
    struct Options {
        std::uint16_t port = 0;
        int addresses = 64;
        // Connections under way from each address: its share of the server's budget, which from
        // 64 addresses is twice the whole budget, so that the server always has one to accept.
        int per_address = 4;
        bool upgrade = false;
        std::chrono::milliseconds limit{std::chrono::seconds(60)};
    };

    explicit ConnectionSpray(Options options)
        : options_(options), started_(Clock::now()), host_([this] { run(); }) {}
    ~ConnectionSpray() { stop(); }
    ConnectionSpray(const ConnectionSpray&) = delete;
    ConnectionSpray& operator=(const ConnectionSpray&) = delete;

    void stop() {
        done_ = true;
        if (host_.joinable()) host_.join();
    }

    // Connections opened so far, and per second since the spray began.
    [[nodiscard]] std::uint64_t opened() const { return opened_; }
    [[nodiscard]] double per_second() const {
        const auto end = finished_ ? stopped_.load() : Clock::now();
        return static_cast<double>(opened_) / std::chrono::duration<double>(end - started_).count();
    }

  private:
    using Clock = std::chrono::steady_clock;

    struct Slot {
        std::string address;
        int fd = -1;
        bool connecting = false;
    };

    void shut(Slot& slot) {
        if (slot.fd < 0) return;
        // A reset, not an orderly end: the host keeps nothing (no TIME_WAIT) for what it drops.
        const linger reset{1, 0};
        (void)::setsockopt(slot.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(slot.fd);
        slot.fd = -1;
    }

    void open(Slot& slot) {
        shut(slot);
        slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (slot.fd < 0) return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, slot.address.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(options_.port);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        if (::bind(slot.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            (::connect(slot.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 &&
             errno != EINPROGRESS)) {
            shut(slot);
            return;
        }
        slot.connecting = true;
        ++opened_;
    }

    // The connect has completed: the upgrade goes out, if it is to.
    void connected(Slot& slot) {
        slot.connecting = false;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            open(slot);
            return;
        }
        if (options_.upgrade)
            (void)::send(slot.fd, kUpgradeRequest.data(), kUpgradeRequest.size(), MSG_NOSIGNAL);
    }

    // Drops what the server sent (its 101); reopens once the server has ended the connection.
    void readable(Slot& slot) {
        std::array<char, 1024> chunk{};
        for (;;) {
            const ssize_t got = ::recv(slot.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (got > 0) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            open(slot);
            return;
        }
    }

    void run() {
        std::vector<Slot> slots(
            static_cast<std::size_t>(options_.addresses * options_.per_address));
        for (std::size_t i = 0; i < slots.size(); ++i)
            slots[i].address =
                "127.0.1." + std::to_string(1 + i / static_cast<std::size_t>(options_.per_address));
        std::vector<pollfd> fds(slots.size());
        while (!done_ && Clock::now() - started_ < options_.limit) {
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (slots[i].fd < 0) open(slots[i]);
                fds[i] = pollfd{slots[i].fd,
                                static_cast<short>(slots[i].connecting ? POLLOUT : POLLIN), 0};
            }
            if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
            for (std::size_t i = 0; i < slots.size(); ++i) {
                Slot& slot = slots[i];
                if (slot.fd < 0 || fds[i].revents == 0) continue;
                if (slot.connecting) {
                    connected(slot);
                } else {
                    readable(slot);
                }
            }
        }
        stopped_ = Clock::now();
        finished_ = true;
        for (Slot& slot : slots)
            shut(slot);
    }

    const Options options_;
    const Clock::time_point started_;
    std::atomic<bool> done_{false};
    std::atomic<bool> finished_{false};
    std::atomic<Clock::time_point> stopped_{};
    std::atomic<std::uint64_t> opened_{0};
    std::thread host_;  // last: it starts once the rest is set up
};

}  // namespace yelt::link::test
