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

#include "database/redis/conn_fault.h"

namespace database {

namespace {

using Clock = std::chrono::steady_clock;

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
    auto deadline = Clock::now() + connect_timeout;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(where.host.empty() ? nullptr : where.host.c_str(), where.port.c_str(),
                           &hints, &found);
    if (rc != 0) return DialError(where, gai_strerror(rc));
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
    int err = EADDRNOTAVAIL;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        int fd = -1;
        err = openSocket(ai, deadline, fd);
        if (err == 0) {
            std::unique_ptr<RedisConn> conn(new RedisConn(fd, read_timeout, write_timeout));
            if (!setTimeout(fd, SO_RCVTIMEO, read_timeout) ||
                !setTimeout(fd, SO_SNDTIMEO, write_timeout)) {
                return DialError(where, errnoText(errno));
            }
            return conn;
        }
        if (err == ETIMEDOUT) break;
    }
    return DialError(where, err == ETIMEDOUT ? std::string(kDialTimeout) : errnoText(err));
}

RedisConn::RedisConn(int fd, Duration read_timeout, Duration write_timeout)
    : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

RedisConn::~RedisConn() { ::close(fd_); }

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
    if (Broken()) return fault_.Again();
    auto deadline = Clock::now() + write_timeout_;
    bool first = true;
    while (!bytes.empty()) {
        // The first call runs under the full kernel time-out; later ones only get what is left.
        bool armed =
            first ? fullTimeout(SO_SNDTIMEO, write_timeout_) : leftTimeout(SO_SNDTIMEO, deadline);
        if (!armed) return fault_.Fail(Fault::kNetwork, kWriteTimeout);
        first = false;
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EINTR) {
            int err = errno;
            bool timeout = err == EAGAIN || err == EWOULDBLOCK;
            if (timeout) return fault_.Fail(Fault::kNetwork, kWriteTimeout);
            return fault_.Fail(Fault::kNetwork, "write: " + errnoText(err));
        }
    }
    return common::Ok();
}

common::Status RedisConn::recvSome(Clock::time_point deadline) {
    std::span<char> space = reader_.Space();
    for (;;) {
        ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
        if (n > 0) {
            reader_.Commit(static_cast<std::size_t>(n));
            return common::Ok();
        }
        if (n == 0) return fault_.Fail(Fault::kNetwork, kClosedByServer);
        if (errno == EINTR) {
            if (!leftTimeout(SO_RCVTIMEO, deadline)) break;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return fault_.Fail(Fault::kNetwork, "read: " + errnoText(errno));
    }
    return fault_.Fail(Fault::kNetwork, kReadTimeout);
}

common::Result<RespValue> RedisConn::Read() {
    if (Broken()) return fault_.Again();
    auto deadline = Clock::now() + read_timeout_;
    bool first = true;
    RespValue reply;
    for (;;) {
        ParseResult parsed = reader_.Next(reply);
        if (parsed.status == ParseStatus::kInvalid) {
            return fault_.Fail(Fault::kProtocol, ProtocolError(parsed.problem));
        }
        if (parsed.status == ParseStatus::kDone) return reply;
        bool armed =
            first ? fullTimeout(SO_RCVTIMEO, read_timeout_) : leftTimeout(SO_RCVTIMEO, deadline);
        if (!armed) return fault_.Fail(Fault::kNetwork, kReadTimeout);
        first = false;
        if (auto st = recvSome(deadline); !st.ok()) return st.error();
    }
}

common::Result<RespValue> RedisConn::Roundtrip(std::string_view command) {
    if (auto st = Send(command); !st.ok()) return st.error();
    return Read();
}

}  // namespace database
