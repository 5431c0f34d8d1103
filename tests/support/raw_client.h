#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpserver::testing {

struct RawReply {
    int status = 0;
    std::string head;  // status line and headers as received
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name; nullopt when absent.
    std::optional<std::string> Header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                return v;
            }
        }
        return std::nullopt;
    }
};

// A client that speaks raw bytes to 127.0.0.1, so tests see exactly what the server writes.
// Every wait is bounded, so a server that stalls fails a test instead of hanging it.
class RawClient {
public:
    // receive_buffer > 0 shrinks the socket's receive buffer, so that a large reply cannot be
    // taken by the kernel in one go and the server has to wait for the reader.
    explicit RawClient(std::uint16_t port, int timeout_ms = 5000, int receive_buffer = 0)
        : timeout_ms_(timeout_ms) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads exactly n bytes (or fewer if the peer closes or the wait times out).
    std::string ReadExactly(std::size_t n) {
        while (buffer_.size() < n && fill()) {
        }
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, out.size());
        return out;
    }

    // One reply; the body is read by Content-Length unless the reply cannot have one.
    std::optional<RawReply> ReadReply(bool head_request = false) {
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        RawReply r;
        r.head = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 4);
        parseHead(r);
        bool bodyless = head_request || r.status < 200 || r.status == 204 || r.status == 304;
        std::size_t length = 0;
        if (!bodyless && r.Header("Content-Length"))
            length = std::stoul(*r.Header("Content-Length"));
        r.body = ReadExactly(length);
        if (r.body.size() != length) return std::nullopt;
        return r;
    }

    // True when the server closes the connection (EOF or reset) with no further bytes.
    bool PeerCloses() {
        while (fill()) {
        }
        return closed_ && buffer_.empty();
    }

    // True when nothing arrives within the wait (the connection is quiet but open).
    bool Quiet(int wait_ms) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, wait_ms) == 0;
    }

private:
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms_) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    static void parseHead(RawReply& r) {
        std::size_t line_end = r.head.find("\r\n");
        std::string status_line = r.head.substr(0, line_end);
        if (status_line.size() >= 12) r.status = std::atoi(status_line.c_str() + 9);
        std::size_t pos = line_end + 2;
        while (pos < r.head.size()) {
            std::size_t next = r.head.find("\r\n", pos);
            std::string line = r.head.substr(pos, next - pos);
            std::size_t colon = line.find(':');
            r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            pos = next + 2;
        }
    }

    int fd_ = -1;
    int timeout_ms_;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

}  // namespace httpserver::testing
