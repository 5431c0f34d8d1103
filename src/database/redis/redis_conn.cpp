#include "database/redis/redis_conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace database {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kInitialBuffer = 16 * 1024;
// A connection that once read a large reply gives the memory back rather than keep it idle.
constexpr std::size_t kKeptBuffer = 1024 * 1024;

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

struct AddrInfoDeleter {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

class Fd final {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool setTimeout(int fd, int option, std::chrono::milliseconds d) {
    // A zero timeval would mean "wait for ever", so the shortest wait is one millisecond.
    auto ms = std::max<std::int64_t>(d.count(), 1);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

int remainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
}

// Non-blocking connect bounded by the deadline; returns 0 or the errno that stopped it.
int connectBefore(int fd, const addrinfo* ai, Clock::time_point deadline) {
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        int n = ::poll(&p, 1, remainingMs(deadline));
        if (n == 0) return ETIMEDOUT;
        if (n > 0) break;
        if (errno != EINTR) return errno;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// A connected, blocking socket with TCP_NODELAY, or the errno of the failure.
int openSocket(const addrinfo* ai, Clock::time_point deadline, int& out) {
    Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return errno;
    if (int err = connectBefore(fd.get(), ai, deadline); err != 0) return err;
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) return errno;
    // Commands are small and each waits for its reply; Nagle would only add delay.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out = fd.release();
    return 0;
}

}  // namespace

common::Result<std::unique_ptr<RedisConn>> RedisConn::Dial(const HostPort& where,
                                                           Duration connect_timeout,
                                                           Duration read_timeout,
                                                           Duration write_timeout) {
    std::string label = "dial " + where.host + ":" + where.port + ": ";
    auto deadline = Clock::now() + connect_timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(where.host.empty() ? nullptr : where.host.c_str(), where.port.c_str(),
                           &hints, &found);
    if (rc != 0) return common::MakeError(label + gai_strerror(rc));
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
    int err = EADDRNOTAVAIL;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        int fd = -1;
        err = openSocket(ai, deadline, fd);
        if (err == 0) {
            std::unique_ptr<RedisConn> conn(new RedisConn(fd, read_timeout, write_timeout));
            if (!setTimeout(fd, SO_RCVTIMEO, read_timeout) ||
                !setTimeout(fd, SO_SNDTIMEO, write_timeout)) {
                return common::MakeError(label + errnoText(errno));
            }
            return conn;
        }
        if (err == ETIMEDOUT) break;
    }
    return common::MakeError(label + (err == ETIMEDOUT ? "i/o timeout" : errnoText(err)));
}

RedisConn::RedisConn(int fd, Duration read_timeout, Duration write_timeout)
    : fd_(fd),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      buf_(kInitialBuffer, 0) {}

RedisConn::~RedisConn() { ::close(fd_); }

common::Error RedisConn::fail(Fault fault, std::string text) {
    fault_ = fault;
    return common::MakeError("redis: " + std::move(text));
}

bool& RedisConn::shortenedFlag(int option) {
    return option == SO_RCVTIMEO ? rcv_shortened_ : snd_shortened_;
}

bool RedisConn::fullTimeout(int option, Duration full) {
    bool& shortened = shortenedFlag(option);
    if (!shortened) return true;
    shortened = false;
    return setTimeout(fd_, option, full);
}

bool RedisConn::leftTimeout(int option, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left <= Duration::zero()) return false;
    shortenedFlag(option) = true;
    return setTimeout(fd_, option, left);
}

common::Status RedisConn::Send(std::string_view bytes) {
    if (Broken()) return fail(fault_, "connection is broken");
    auto deadline = Clock::now() + write_timeout_;
    bool first = true;
    while (!bytes.empty()) {
        // The first call runs under the full kernel time-out; later ones only get what is left.
        bool armed =
            first ? fullTimeout(SO_SNDTIMEO, write_timeout_) : leftTimeout(SO_SNDTIMEO, deadline);
        if (!armed) return fail(Fault::kNetwork, "write: i/o timeout");
        first = false;
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EINTR) {
            int err = errno;
            bool timeout = err == EAGAIN || err == EWOULDBLOCK;
            return fail(Fault::kNetwork, "write: " + (timeout ? "i/o timeout" : errnoText(err)));
        }
    }
    return common::Ok();
}

common::Status RedisConn::recvSome(Clock::time_point deadline) {
    if (rpos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + rpos_, wpos_ - rpos_);
        wpos_ -= rpos_;
        rpos_ = 0;
    }
    if (wpos_ == buf_.size()) buf_.resize(buf_.size() * 2);
    for (;;) {
        ssize_t n = ::recv(fd_, buf_.data() + wpos_, buf_.size() - wpos_, 0);
        if (n > 0) {
            wpos_ += static_cast<std::size_t>(n);
            return common::Ok();
        }
        if (n == 0) return fail(Fault::kNetwork, "read: connection closed by server");
        if (errno == EINTR) {
            if (!leftTimeout(SO_RCVTIMEO, deadline)) break;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return fail(Fault::kNetwork, "read: " + errnoText(errno));
    }
    return fail(Fault::kNetwork, "read: i/o timeout");
}

common::Result<RespValue> RedisConn::Read() {
    if (Broken()) return fail(fault_, "connection is broken");
    auto deadline = Clock::now() + read_timeout_;
    bool first = true;
    RespValue reply;
    for (;;) {
        ParseResult parsed =
            ParseReply(std::string_view(buf_.data() + rpos_, wpos_ - rpos_), reply);
        if (parsed.status == ParseStatus::kInvalid) {
            return fail(Fault::kProtocol, "protocol error: " + std::string(parsed.problem));
        }
        if (parsed.status == ParseStatus::kDone) {
            rpos_ += parsed.consumed;
            if (rpos_ == wpos_) {
                rpos_ = wpos_ = 0;
                if (buf_.size() > kKeptBuffer) {
                    buf_.resize(kInitialBuffer);
                    buf_.shrink_to_fit();
                }
            }
            if (reply.type == RespType::kPush) continue;  // out-of-band, not our answer
            return reply;
        }
        bool armed =
            first ? fullTimeout(SO_RCVTIMEO, read_timeout_) : leftTimeout(SO_RCVTIMEO, deadline);
        if (!armed) return fail(Fault::kNetwork, "read: i/o timeout");
        first = false;
        if (auto st = recvSome(deadline); !st.ok()) return st.error();
    }
}

common::Result<RespValue> RedisConn::Roundtrip(std::string_view command) {
    if (auto st = Send(command); !st.ok()) return st.error();
    return Read();
}

bool RedisConn::PeerClosed() const {
    char byte;
    ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;  // a push waiting to be read
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace database
