/*
 * Relays Redis connections on loopback and can stop a matching command on its way. The acceptor
 * thread starts one relay thread per client; each relay opens its own upstream connection, decodes
 * commands with TakeCommand and passes them through gate before sending them on. A test calls
 * Hold, then WaitHeld, then Release, and meets the relays at holds_, which mu_ guards and changed_
 * signals.
 */
#include "support/redis_gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace testsupport {
namespace {

bool sameWord(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool startsWith(const RespCommand& cmd, const RespCommand& prefix) {
    // The size check keeps the accesses below in bounds. An empty prefix matches nothing.
    if (prefix.empty() || cmd.size() < prefix.size() || !sameWord(cmd[0], prefix[0])) {
        return false;
    }
    // Words after the command name must match byte for byte: the prefix {"get", "k"} matches GET k
    // but not GET K.
    return std::equal(prefix.begin() + 1, prefix.end(), cmd.begin() + 1);
}

// The command as the client wrote it: an array of bulk strings.
std::string encode(const RespCommand& cmd) {
    // {"GET", "k"} becomes *2\r\n$3\r\nGET\r\n$1\r\nk\r\n; the lengths count bytes.
    std::string out;
    out.append("*").append(std::to_string(cmd.size())).append("\r\n");
    for (const std::string& word : cmd) {
        out.append("$").append(std::to_string(word.size())).append("\r\n");
        out.append(word).append("\r\n");
    }
    return out;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

int connectTo(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

RedisGate::RedisGate(std::uint16_t redis_port) : redis_port_(redis_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopback(0);
    socklen_t len = sizeof sa;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), len);
    ::listen(listen_fd_, 64);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started in the body, after the socket listens and after mu_, changed_ and holds_ exist,
    // since they are declared later than acceptor_.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

RedisGate::~RedisGate() {
    {
        // stop_ is atomic, yet it is set under mu_ so that a relay in gate cannot miss the
        // notification between testing its condition and going to sleep.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    changed_.notify_all();
    // The acceptor is joined first because it appends to relays_, which must not grow during the
    // loop below.
    acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(listen_fd_);
}

std::uint64_t RedisGate::Hold(RespCommand prefix) {
    std::lock_guard lock(mu_);
    holds_[++last_hold_].prefix = std::move(prefix);
    return last_hold_;
}

bool RedisGate::WaitHeld(std::uint64_t hold, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [this, hold] { return holds_[hold].caught; });
}

void RedisGate::Release(std::uint64_t hold) {
    {
        std::lock_guard lock(mu_);
        holds_[hold].released = true;
    }
    changed_.notify_all();
}

void RedisGate::gate(const RespCommand& cmd) {
    std::unique_lock lock(mu_);
    for (auto& [number, entry] : holds_) {
        // A caught or released entry is skipped, so each hold stops at most one command, and the
        // oldest matching hold takes it.
        if (entry.caught || entry.released || !startsWith(cmd, entry.prefix)) continue;
        entry.caught = true;
        changed_.notify_all();
        // Waiting gives up mu_, so Release and other relays can go on. The reference stays valid
        // because adding to a std::map moves no entry and none is erased.
        changed_.wait(lock, [this, &entry] { return entry.released || stop_; });
        return;
    }
}

void RedisGate::acceptLoop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 20 ms timeout lets the loop notice stop_ when no client connects.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        relays_.emplace_back([this, fd] { relay(fd); });
    }
}

// Replies pass straight through; commands are taken apart one by one, so that the held one
// stops its connection while every other connection goes on.
void RedisGate::relay(int client_fd) {
    int upstream_fd = connectTo(redis_port_);
    std::string pending;
    bool open = upstream_fd >= 0;
    while (open && !stop_) {
        pollfd p[2] = {{client_fd, POLLIN, 0}, {upstream_fd, POLLIN, 0}};
        if (::poll(p, 2, 20) <= 0) continue;
        char chunk[4096];
        if (p[1].revents != 0) {
            ssize_t n = ::recv(upstream_fd, chunk, sizeof chunk, 0);
            open = n > 0 && sendAll(client_fd, {chunk, static_cast<std::size_t>(n)});
        }
        if (open && p[0].revents != 0) {
            ssize_t n = ::recv(client_fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(n));
            bool bad = false;
            while (open) {
                // One read may bring several commands or part of one. Complete ones are sent on in
                // order, even those ahead of garbage, and an unfinished tail stays in pending for
                // the next read.
                std::optional<RespCommand> cmd = TakeCommand(pending, bad);
                if (!cmd) break;
                gate(*cmd);
                open = sendAll(upstream_fd, encode(*cmd));
            }
            open = open && !bad;
        }
    }
    if (upstream_fd >= 0) ::close(upstream_fd);
    ::close(client_fd);
}

}  // namespace testsupport
