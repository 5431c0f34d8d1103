#include "database/redis/redis_conn.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include "common/keep_alive.h"
#include "database/redis/conn_fault.h"

namespace database {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// However long the settings allow, a dial never holds a request longer than this.
constexpr auto kLongestDial = std::chrono::seconds(10);

void tuneSocket(tcp::socket& socket) {
    std::error_code ignored;
    // Commands are small and each waits for its reply; Nagle would only add delay.
    socket.set_option(tcp::no_delay(true), ignored);
    // A server that vanished is found before the pool hands its connection out again.
    common::ProbeIdlePeer(socket.native_handle());
}

// The text getaddrinfo gives for the failures that Asio translates into its own codes, so a
// failed lookup reads as the C library words it, whichever path the lookup took.
std::string lookupText(const std::error_code& ec) {
    if (ec == asio::error::host_not_found) return gai_strerror(EAI_NONAME);
    if (ec == asio::error::host_not_found_try_again) return gai_strerror(EAI_AGAIN);
    if (ec == asio::error::no_recovery) return gai_strerror(EAI_FAIL);
    if (ec == asio::error::service_not_found) return gai_strerror(EAI_SERVICE);
    if (ec == asio::error::socket_type_not_supported) return gai_strerror(EAI_SOCKTYPE);
    return ec.message();
}

// A lookup whose result outlives the coroutine that waited for it, when the wait ran out first.
struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : resolver(executor), done(executor) {}
    tcp::resolver resolver;
    asio::steady_timer done;  // cancelled when the lookup is over
    bool finished = false;
    std::error_code ec;
    std::vector<tcp::endpoint> found;
};

// The addresses of `where`. An address literal with a numeric port needs no lookup; a name is
// looked up on Asio's resolver thread, since getaddrinfo may wait on DNS for seconds.
asio::awaitable<common::Result<std::vector<tcp::endpoint>>> lookup(const HostPort& where,
                                                                   Clock::time_point deadline) {
    std::error_code ec;
    asio::ip::address literal = asio::ip::make_address(where.host, ec);
    std::uint16_t port = 0;
    const char* port_end = where.port.data() + where.port.size();
    auto [end, bad] = std::from_chars(where.port.data(), port_end, port);
    if (!ec && bad == std::errc() && end == port_end) {
        co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
    }
    auto state = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    state->done.expires_at(deadline);
    // Flags 0: "address configured" would hide the loopback
    // addresses on a host with no other interface.
    state->resolver.async_resolve(
        where.host, where.port, tcp::resolver::flags(),
        [state](const std::error_code& error, const tcp::resolver::results_type& results) {
            state->finished = true;
            state->ec = error;
            for (const auto& entry : results) state->found.push_back(entry.endpoint());
            state->done.cancel();
        });
    co_await state->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!state->finished) {
        state->resolver.cancel();
        co_return DialError(where, kDialTimeout);
    }
    if (state->ec) co_return DialError(where, lookupText(state->ec));
    co_return std::move(state->found);
}

}  // namespace

// What the deadline's handler needs of the connection; it may run after the connection is gone.
struct RedisConn::Watch {
    tcp::socket* socket;   // null once the connection is gone
    std::uint64_t serial;  // which operation the pending wait belongs to
    bool expired;          // the deadline of the current operation has passed
};

RedisConn::RedisConn(const asio::any_io_executor& executor,
                     Duration read_timeout,
                     Duration write_timeout)
    : executor_(executor),
      socket_(executor),
      timer_(executor),
      watch_(std::make_shared<Watch>(Watch{&socket_, 0, false})),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout) {}

RedisConn::~RedisConn() { watch_->socket = nullptr; }

// The old loop's poller lets go of the descriptor, which stays open, and the new loop's takes it.
// A deadline handler of the old loop still queued holds the old watch, which nothing touches any
// more and whose serial no longer matches, so it cancels nothing.
void RedisConn::MoveTo(const asio::any_io_executor& executor) {
    std::error_code ec;
    const tcp::endpoint local = socket_.local_endpoint(ec);
    const tcp protocol = ec ? tcp::v4() : local.protocol();
    tcp::socket moved(executor);
    if (socket_.is_open()) {
        int fd = socket_.release(ec);
        if (!ec) {
            moved.assign(protocol, fd, ec);
            if (ec) ::close(fd);
        }
        // As after the dial: a write that does not fit returns at once rather than waits.
        if (!ec) moved.non_blocking(true, ec);
        if (ec) (void)fault_.Fail(Fault::kNetwork, "move: " + ec.message());
    }
    executor_ = executor;
    socket_ = std::move(moved);
    timer_ = asio::steady_timer(executor);
    watch_ = std::make_shared<Watch>(Watch{&socket_, 0, false});
}

asio::awaitable<common::Result<std::unique_ptr<RedisConn>>> RedisConn::Dial(
    HostPort where, Duration connect_timeout, Duration read_timeout, Duration write_timeout) {
    auto deadline = Clock::now() + std::min<Duration>(connect_timeout, kLongestDial);
    std::unique_ptr<RedisConn> conn(
        new RedisConn(co_await asio::this_coro::executor, read_timeout, write_timeout));
    common::Status st = co_await conn->connect(where, deadline);
    if (!st.ok()) co_return std::move(st).error();
    co_return std::move(conn);
}

asio::awaitable<common::Status> RedisConn::connect(const HostPort& where,
                                                   Clock::time_point deadline) {
    auto found = co_await lookup(where, deadline);
    if (!found.ok()) co_return std::move(found).error();
    std::error_code err(EADDRNOTAVAIL, std::system_category());
    std::error_code ignored;
    for (const tcp::endpoint& endpoint : *found) {
        socket_.close(ignored);
        socket_.open(endpoint.protocol(), err);
        if (err) continue;
        tuneSocket(socket_);
        arm(deadline);
        co_await socket_.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, err));
        bool timed_out = expired();
        disarm();
        if (!err) {
            // Writes are tried at once and only wait when the socket's buffer is full.
            socket_.non_blocking(true, err);
            if (!err) co_return common::Ok();
        }
        if (timed_out || err == asio::error::timed_out) {
            co_return DialError(where, kDialTimeout);
        }
    }
    socket_.close(ignored);
    co_return DialError(where, err.message());
}

void RedisConn::arm(Clock::time_point deadline) {
    watch_->expired = false;
    timer_.expires_at(deadline);
    timer_.async_wait([watch = watch_, serial = ++watch_->serial](const std::error_code& ec) {
        if (ec || watch->serial != serial || watch->socket == nullptr) return;
        watch->expired = true;
        std::error_code ignored;
        watch->socket->cancel(ignored);
    });
}

void RedisConn::disarm() {
    // A handler already queued with success must not cancel a later operation.
    ++watch_->serial;
    timer_.cancel();
}

bool RedisConn::expired() const { return watch_->expired; }

asio::awaitable<common::Status> RedisConn::Send(std::string_view bytes) {
    if (Broken()) co_return fault_.Again();
    std::error_code ec;
    // Most commands fit the socket's buffer at once and need no timer.
    std::size_t sent = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (!ec && sent == bytes.size()) co_return common::Ok();
    if (ec && ec != asio::error::would_block) {
        co_return fault_.Fail(Fault::kNetwork, "write: " + ec.message());
    }
    bytes.remove_prefix(sent);
    arm(Clock::now() + write_timeout_);
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    bool timed_out = expired();
    disarm();
    if (!ec) co_return common::Ok();
    if (timed_out && ec == asio::error::operation_aborted) {
        co_return fault_.Fail(Fault::kNetwork, kWriteTimeout);
    }
    co_return fault_.Fail(Fault::kNetwork, "write: " + ec.message());
}

asio::awaitable<common::Result<RespValue>> RedisConn::Read() {
    if (Broken()) co_return fault_.Again();
    auto deadline = Clock::now() + read_timeout_;
    bool armed = false;
    RespValue reply;
    for (;;) {
        ParseResult parsed = reader_.Next(reply);
        if (parsed.status != ParseStatus::kIncomplete && armed) disarm();
        if (parsed.status == ParseStatus::kInvalid) {
            co_return fault_.Fail(Fault::kProtocol, ProtocolError(parsed.problem));
        }
        if (parsed.status == ParseStatus::kDone) co_return reply;
        if (!armed) {
            arm(deadline);
            armed = true;
        } else if (expired()) {
            // The deadline passed while the last bytes came in; nothing would cancel a wait now.
            disarm();
            co_return fault_.Fail(Fault::kNetwork, kReadTimeout);
        }
        std::span<char> space = reader_.Space();
        std::error_code ec;
        std::size_t n =
            co_await socket_.async_read_some(asio::buffer(space.data(), space.size()),
                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            bool timed_out = expired();
            disarm();
            if (ec == asio::error::eof) co_return fault_.Fail(Fault::kNetwork, kClosedByServer);
            if (timed_out && ec == asio::error::operation_aborted) {
                co_return fault_.Fail(Fault::kNetwork, kReadTimeout);
            }
            co_return fault_.Fail(Fault::kNetwork, "read: " + ec.message());
        }
        reader_.Commit(n);
    }
}

asio::awaitable<common::Result<RespValue>> RedisConn::Roundtrip(std::string_view command) {
    if (auto st = co_await Send(command); !st.ok()) co_return std::move(st).error();
    co_return co_await Read();
}

asio::awaitable<common::Status> RedisConn::AwaitReply() {
    if (Broken()) co_return fault_.Again();
    if (reader_.Holding()) co_return common::Ok();
    std::error_code ec;
    co_await socket_.async_wait(tcp::socket::wait_read,
                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fault_.Fail(Fault::kNetwork, "read: " + ec.message());
    co_return common::Ok();
}

asio::awaitable<common::Result<RespValue>> RedisConn::ReadNext(bool& stopped) {
    stopped = false;
    RespValue reply;
    for (;;) {
        if (Broken()) {
            stopped = true;
            co_return fault_.Again();
        }
        ParseResult parsed = reader_.Next(reply);
        if (parsed.status == ParseStatus::kInvalid) {
            co_return fault_.Fail(Fault::kProtocol, ProtocolError(parsed.problem));
        }
        if (parsed.status == ParseStatus::kDone) co_return reply;
        std::span<char> space = reader_.Space();
        std::error_code ec;
        std::size_t n =
            co_await socket_.async_read_some(asio::buffer(space.data(), space.size()),
                                             asio::redirect_error(asio::use_awaitable, ec));
        if (Broken() || ec == asio::error::operation_aborted) {
            stopped = true;
            co_return Broken() ? fault_.Again() : common::MakeError("redis: read stopped");
        }
        if (ec == asio::error::eof) co_return fault_.Fail(Fault::kNetwork, kClosedByServer);
        if (ec) co_return fault_.Fail(Fault::kNetwork, "read: " + ec.message());
        reader_.Commit(n);
    }
}

void RedisConn::Abort(std::string_view why) {
    if (!Broken()) (void)fault_.Fail(Fault::kNetwork, why);
    std::error_code ignored;
    socket_.cancel(ignored);
}

bool RedisConn::PeerClosed() { return database::PeerClosed(socket_.native_handle()); }

}  // namespace database
