#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "database/redis/conn_fault.h"
#include "database/redis/redis_addr.h"
#include "database/resp/resp.h"

namespace database {

// One TCP connection to the server, driven by the event loop that dialled it or that it was moved
// to: every wait suspends the calling coroutine and leaves the loop free. A timer bounds each
// dial, write and read. Use it from that loop only, one operation at a time. After any failure the
// connection is broken and must be dropped: bytes of an unfinished reply may still be on their
// way.
class RedisConn final {
public:
    using Duration = std::chrono::milliseconds;

    // Connects within `connect_timeout` (at most ten seconds) to the first address of the host
    // that answers. Names are looked up off the loop.
    static asio::awaitable<common::Result<std::unique_ptr<RedisConn>>> Dial(
        HostPort where, Duration connect_timeout, Duration read_timeout, Duration write_timeout);
    ~RedisConn();
    RedisConn(const RedisConn&) = delete;
    RedisConn& operator=(const RedisConn&) = delete;

    // Writes whole commands within the write time-out. `bytes` must stay alive until it is done.
    asio::awaitable<common::Status> Send(std::string_view bytes);
    // Reads the next reply within the read time-out; pushes are skipped. An error reply is a
    // reply, not a failure.
    asio::awaitable<common::Result<RespValue>> Read();
    asio::awaitable<common::Result<RespValue>> Roundtrip(std::string_view command);
    // Waits without a limit until the next reply has begun to come in, at once when part of it
    // came with the last one: for messages that the server sends unasked, whenever it likes.
    asio::awaitable<common::Status> AwaitReply();
    // Reads the next reply with no time limit of its own, while a Send may be under way: for a
    // reader whose callers keep their own limits and end it with Abort. `stopped` tells a read
    // that was ended so, or by a write's time-out, from one the connection itself failed.
    asio::awaitable<common::Result<RespValue>> ReadNext(bool& stopped);
    // Breaks the connection with a network fault reading "redis: " and `why`, and ends the
    // operations under way on it.
    void Abort(std::string_view why);

    bool Broken() const { return fault_.Broken(); }
    // The target's generation when this was opened.
    std::uint64_t Generation() const { return generation_; }
    void SetGeneration(std::uint64_t generation) { generation_ = generation; }
    bool Retriable() const { return fault_.Retriable(); }
    // True when the server has closed its end while the connection sat idle.
    bool PeerClosed();
    // The socket, for a look at its options.
    int NativeHandle() { return socket_.native_handle(); }

    // The loop that drives it.
    const asio::any_io_executor& Executor() const { return executor_; }
    // Hands an idle connection to another loop, which drives it from then on. Only while no
    // operation runs, from the thread of either loop while the other does not touch it.
    void MoveTo(const asio::any_io_executor& executor);

private:
    using Fault = ConnFault::Kind;
    struct Watch;

    RedisConn(const asio::any_io_executor& executor, Duration read_timeout, Duration write_timeout);
    asio::awaitable<common::Status> connect(const HostPort& where,
                                            std::chrono::steady_clock::time_point deadline);
    // Starts the timer that cancels the socket's operations at `deadline`; disarm() stops it.
    void arm(std::chrono::steady_clock::time_point deadline);
    void disarm();
    bool expired() const;

    asio::any_io_executor executor_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    std::shared_ptr<Watch> watch_;  // shared with the timer's handler, which may outlive this
    Duration read_timeout_;
    Duration write_timeout_;
    ConnFault fault_;
    std::uint64_t generation_ = 0;
    RespReader reader_;
};

}  // namespace database
