#pragma once

// One loop's callers sharing a Redis connection: a command goes out as soon as it comes, behind
// those already in flight, without waiting for their replies, and the replies, which the server
// sends in the order of the commands, go back to their callers in that order.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "database/redis/redis_conn.h"
#include "database/resp/resp.h"

namespace database {

class RedisPool;

// What one command on the shared connection came to.
struct PipedReply {
    common::Result<RespValue> reply;
    // The connection failed or gave up, rather than the server answering: a new try, on another
    // connection, may cure it.
    bool conn_failed = false;
};

// Holds a pooled connection only while commands are in flight on it, and gives it back to the
// pool once the last reply is in, so an idle loop holds none and the pool's bound and figures stay
// true. Each command keeps its own time limit: one that runs out fails that command alone, and its
// reply, should it come later, is read and dropped; once every command in flight has run out, the
// connection is given up, as a connection of one's own would be. A connection that fails fails
// every command in flight on it, each then treated as its caller's rules say.
//
// Use it from the coroutines of its loop only. It may go before the commands in flight end; they
// then fail, and the connection is closed rather than given back.
class RedisPipe final {
public:
    using Duration = std::chrono::milliseconds;

    // Commands in flight on one connection at the most; beyond, callers use connections of their
    // own.
    static constexpr std::size_t kMaxInFlight = 64;

    RedisPipe(const asio::any_io_executor& executor, RedisPool& pool);
    ~RedisPipe();
    RedisPipe(const RedisPipe&) = delete;
    RedisPipe& operator=(const RedisPipe&) = delete;

    // Whether a command may join the connection held now: there is one, it works, it is of
    // `generation` (the server's current primary) and it has room.
    bool Joinable(std::uint64_t generation) const;
    // Whether a connection is held, working or not.
    bool Holding() const;
    // Makes `conn`, a working connection of this loop just taken from the pool, the shared one.
    // Only while none is held.
    void Adopt(std::unique_ptr<RedisConn> conn);

    // A caller that sets out to get the connection to share says so for as long as that takes,
    // so that the callers who come meanwhile wait for it rather than each getting one of their
    // own: a burst of commands after a quiet spell then shares one new connection.
    class Getting;
    // Whether someone is getting the connection to share; then AwaitConnection waits for it.
    bool Connecting() const;
    // Returns once the caller getting the connection has it, or has given up.
    asio::awaitable<void> AwaitConnection();

    // Sends `command` behind those in flight and waits up to `limit` for its reply. Only while
    // Joinable. `command` is copied at the call.
    asio::awaitable<PipedReply> Run(std::string_view command, Duration limit);
    // The generation of the connection held; 0 when none is.
    std::uint64_t Generation() const;

private:
    struct State;
    struct Pending;
    friend class Getting;

    static asio::awaitable<void> read(std::shared_ptr<State> state);
    static asio::awaitable<void> write(std::shared_ptr<State> state);
    static void settle(State& state);

    std::shared_ptr<State> state_;
};

// Held by the caller getting the connection to share; its end, however the caller ends, wakes
// those waiting for it.
class RedisPipe::Getting final {
public:
    explicit Getting(RedisPipe& pipe);
    ~Getting();
    Getting(const Getting&) = delete;
    Getting& operator=(const Getting&) = delete;

private:
    std::shared_ptr<State> state_;
};

}  // namespace database
