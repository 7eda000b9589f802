#pragma once
// A peer on a raw TCP socket, for tests that play someone on the network who does not follow the
// link protocol: it connects from a chosen loopback address, upgrades (or not), writes any bytes,
// and tells when the server has closed the connection.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

namespace yelt::link::test {

// A WebSocket upgrade request as any client sends it.
inline constexpr std::string_view kUpgradeRequest =
    "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

class RawPeer {
  public:
    RawPeer() = default;
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    RawPeer(RawPeer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    RawPeer& operator=(RawPeer&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~RawPeer() { reset(); }

    // A blocking connect from `from` (a loopback address) to 127.0.0.1:port.
    bool connect(const std::string& from, std::uint16_t port) {
        return bind_to(from) && connect_bound(port);
    }

    // A fresh socket bound to `from` at a port the system picks, not yet connected.
    bool bind_to(const std::string& from) {
        reset();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        return ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    }

    [[nodiscard]] std::uint16_t local_port() const {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
        return ntohs(local.sin_port);
    }

    bool connect_bound(std::uint16_t port) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }

    // The upgrade request, then the server's answer up to the end of its header; false unless it
    // is a 101 within the limit.
    bool upgrade(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!write(kUpgradeRequest)) return false;
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (answer.find("\r\n\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char byte = 0;  // one at a time: what follows the header is not ours to take
            if (::recv(fd_, &byte, 1, 0) != 1) return false;
            answer += byte;
        }
        return answer.rfind("HTTP/1.1 101", 0) == 0;
    }

    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Reads and drops whatever has arrived, without waiting; true once the server has ended the
    // connection (end of stream or reset).
    bool closed_by_server() {
        if (fd_ < 0) return true;
        for (;;) {
            std::array<char, 4096> chunk{};
            const ssize_t got = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
            if (got > 0) continue;
            if (got == 0) return true;
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }

    [[nodiscard]] int fd() const { return fd_; }

    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// The local ports of the peers whose connection the server at `server_port` still holds open, as
// the system's socket table says. An end of stream does not tell: the WebSocket layer's teardown
// shuts down its sending side and then reads on, and anything sent to find out would end that
// teardown. A socket the server has closed is gone from the table or left to the system (no
// inode).
inline std::set<std::uint16_t> held_by_server(std::uint16_t server_port) {
    std::set<std::uint16_t> held;
    std::FILE* table = std::fopen("/proc/net/tcp", "r");
    if (!table) return held;
    char line[512];
    (void)std::fgets(line, sizeof line, table);  // the header
    while (std::fgets(line, sizeof line, table)) {
        unsigned local_port = 0, remote_port = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*u: %*8x:%x %*8x:%x %*x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                        &local_port, &remote_port, &inode) != 3)
            continue;
        if (local_port == server_port && inode != 0)
            held.insert(static_cast<std::uint16_t>(remote_port));
    }
    std::fclose(table);
    return held;
}

// One masked WebSocket frame header with the given first byte and payload length; the mask is
// zero, so the payload goes as it is.
inline std::string masked_frame_head(unsigned char first, std::uint64_t length) {
    std::string head(1, static_cast<char>(first));
    if (length < 126) {
        head += static_cast<char>(0x80 | length);
    } else if (length <= 0xffff) {
        head += static_cast<char>(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8)
            head += static_cast<char>((length >> shift) & 0xff);
    } else {
        head += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            head += static_cast<char>((length >> shift) & 0xff);
    }
    head.append(4, '\0');
    return head;
}

}  // namespace yelt::link::test
