/*
 * Drives many non-blocking client sockets through connect, request and reply from one poll loop,
 * and reads a port's sockets from /proc. Run opens the clients that have no connection, polls, and
 * hands ready sockets to onReady, which finishes a connect or parses a reply, then sends again or
 * drops the connection. A dropped client is opened again on Run's next pass while sending lasts,
 * unless it is stopped. Replies and losses add up over successive runs.
 */
#include "support/busy_crowd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

namespace testsupport {

namespace {

// A whole reply at the front of `in`: its length in bytes, or 0 while more is due. Replies are
// framed by Content-Length, the only framing the server uses.
std::size_t wholeReply(const std::string& in, int& status, std::string& body, bool& closes) {
    // The outputs stay untouched until the reply is whole, so the caller can try again with more
    // bytes. Twelve bytes reach the end of "HTTP/1.1 200", whose status starts at offset 9.
    std::size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos || in.size() < 12) return 0;
    // Keeps the line end of the last header, so that the search for a complete Connection line
    // also matches when it comes last.
    std::string_view head(in.data(), head_end + 2);
    std::size_t length = 0;
    if (std::size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos) {
        length = std::strtoul(in.c_str() + at + 18, nullptr, 10);
    }
    // With head_end 40 and a Content-Length of 5, the reply takes 40 + 4 + 5 = 49 bytes. Without
    // the header the body counts as empty.
    const std::size_t total = head_end + 4 + length;
    if (in.size() < total) return 0;
    status = std::atoi(in.c_str() + 9);
    body = in.substr(head_end + 4, length);
    closes = head.find("\r\nConnection: close\r\n") != std::string_view::npos;
    return total;
}

std::uint16_t localPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

void readTable(const std::string& path, std::uint16_t local_port, std::vector<TcpSocket>& out) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        // "sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout
        // inode ...", addresses as HEX:PORT.
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        TcpSocket s;
        // The port is the hex number after the last colon: "0100007F:1F90" gives 8080.
        s.local_port = static_cast<std::uint16_t>(
            std::strtoul(local.c_str() + local.rfind(':') + 1, nullptr, 16));
        if (s.local_port != local_port) continue;
        s.remote_port = static_cast<std::uint16_t>(
            std::strtoul(remote.c_str() + remote.rfind(':') + 1, nullptr, 16));
        s.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
        // The receive queue is the half after the colon: "00000000:0000001A" gives 26 bytes.
        s.recv_queue = std::strtoul(queues.c_str() + queues.find(':') + 1, nullptr, 16);
        s.inode = inode;
        out.push_back(s);
    }
}

}  // namespace

BusyCrowd::BusyCrowd(std::uint16_t port,
                     std::vector<std::string> requests,
                     std::size_t count,
                     std::size_t per_connection)
    : port_(port), requests_(std::move(requests)), per_connection_(per_connection) {
    clients_.resize(count);
    // With 2 requests, clients 0 to 4 get requests 0, 1, 0, 1, 0. The list must not be empty when
    // count is above 0, since its size is the divisor.
    for (std::size_t i = 0; i < count; ++i) clients_[i].request = i % requests_.size();
}

BusyCrowd::~BusyCrowd() {
    for (Client& c : clients_) drop(c);
}

void BusyCrowd::open(Client& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (c.fd >= 0 && ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ++connections_;
        send(c);
    } else if (c.fd >= 0 && errno == EINPROGRESS) {
        // Counted when the attempt begins; onReady learns later whether it succeeded, and adds a
        // failure to connect_failures_ without taking it off here.
        ++connections_;
        c.connecting = true;
    } else {
        ++connect_failures_;
        drop(c);
        c.stopped = true;
    }
}

void BusyCrowd::send(Client& c) {
    // Port and time are set before sending because lose copies both into its report if the send
    // fails.
    c.local_port = localPort(c.fd);
    c.sent_at = Clock::now();
    c.waiting = true;
    // A request is far smaller than any socket buffer, so it goes in one piece or not at all.
    const std::string& r = requests_[c.request];
    if (::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) {
        lose(c, true);
    }
}

// Leaves the client as if never connected, but keeps its request and its stopped flag, so that Run
// can open it again. Harmless on a client without a socket.
void BusyCrowd::drop(Client& c, bool reset) {
    if (c.fd >= 0 && reset) {
        // Tens of thousands of connections a round would otherwise leave as many ports in
        // TIME-WAIT behind, which later connects may find none free of.
        linger abort{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    c.connecting = false;
    c.waiting = false;
    c.in.clear();
    c.replies = 0;
}

void BusyCrowd::lose(Client& c, bool cut) {
    // The entry is made first, since drop sets the reply count back to 0.
    lost_.push_back({c.request, c.local_port, c.replies, Clock::now() - c.sent_at, cut});
    drop(c);
}

// What poll found on a client's socket; `sending_on` says whether it may send another request.
void BusyCrowd::onReady(Client& c, bool sending_on) {
    if (c.connecting) {
        // Poll also reports a failed connect as ready, so the outcome has to be read from
        // SO_ERROR.
        int error = 0;
        socklen_t len = sizeof error;
        c.connecting = false;
        if (::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            ++connect_failures_;
            drop(c);
            c.stopped = true;
        } else if (sending_on) {
            send(c);
        } else {
            drop(c);
        }
        return;
    }
    char chunk[16384];
    bool ended = false;  // closed or reset by the server
    // Reads until the socket has no more to give, so that a reply and a close arriving together
    // are both seen in this call.
    for (;;) {
        ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            c.in.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    Reply reply{c.request, 0, {}};
    bool closes = false;
    // Parsed before the end of the connection is considered: a whole reply followed at once by a
    // close is a reply, not a loss.
    std::size_t used = wholeReply(c.in, reply.status, reply.body, closes);
    if (used == 0) {
        if (ended) lose(c, true);
        return;
    }
    // Equal request, status and body share one key, so two identical replies give one entry with
    // count 2.
    ++replies_[reply];
    c.in.erase(0, used);
    c.waiting = false;
    ++c.replies;
    // Bytes beyond the reply would be a reply to nothing; the next reply's parse shows them.
    if (!sending_on || closes || ended) {
        drop(c);
    } else if (per_connection_ != 0 && c.replies % per_connection_ == 0) {
        // With per_connection_ 3 this happens at the third reply; drop clears the count, so the
        // next connection gets three of its own.
        drop(c, true);
    } else {
        send(c);
    }
}

void BusyCrowd::Run(Clock::duration length, Clock::duration grace) {
    const Clock::time_point end = Clock::now() + length;
    const Clock::time_point last = end + grace;
    std::vector<pollfd> fds;
    // polled[i] is the client behind fds[i]. The pointers hold because clients_ keeps its size
    // after the constructor.
    std::vector<Client*> polled;
    for (;;) {
        const Clock::time_point now = Clock::now();
        const bool sending_on = now < end;
        fds.clear();
        polled.clear();
        for (Client& c : clients_) {
            if (c.fd < 0 && sending_on && !c.stopped) open(c);
            if (c.fd < 0) continue;
            if (!sending_on && !c.waiting && !c.connecting) {
                drop(c);
                continue;
            }
            // A pending connect reports its end as writable; a sent request is answered by
            // something to read.
            fds.push_back({c.fd, static_cast<short>(c.connecting ? POLLOUT : POLLIN), 0});
            polled.push_back(&c);
        }
        if (fds.empty() || now >= last) break;
        auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>((sending_on ? end : last) - now);
        // The cast rounds down, so one millisecond is added: with 0.4 ms left, poll waits 1 ms
        // instead of returning at once in a busy loop.
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()) + 1);
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t i = 0; ready > 0 && i < fds.size(); ++i) {
            // The clock is read again for each client, since handling a large crowd takes time and
            // no follow-up request should start after the end.
            if (fds[i].revents != 0) onReady(*polled[i], Clock::now() < end);
        }
    }
    for (Client& c : clients_) {
        // Only a request already sent is reported as lost, with cut false as its connection was
        // still open. A client still connecting has sent nothing.
        if (c.waiting) {
            lose(c, false);
        } else {
            drop(c);
        }
    }
}

std::vector<TcpSocket> SocketsOnPort(std::uint16_t local_port) {
    std::vector<TcpSocket> out;
    // Both tables are needed: a listener on an IPv6 socket that also takes IPv4 clients shows up,
    // with its connections, in tcp6.
    readTable("/proc/net/tcp", local_port, out);
    readTable("/proc/net/tcp6", local_port, out);
    return out;
}

std::set<unsigned long> SocketInodes(int pid) {
    std::set<unsigned long> out;
    std::error_code ec;
    const std::string prefix = "socket:[";
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        // A socket's link reads like "socket:[12345]", which gives 12345. A descriptor closed
        // since the listing sets ec and is passed over.
        if (!ec && target.compare(0, prefix.size(), prefix) == 0) {
            out.insert(std::strtoul(target.c_str() + prefix.size(), nullptr, 10));
        }
    }
    return out;
}

}  // namespace testsupport
