#pragma once

// Finding the primary through Sentinels: the Sentinels are asked in order, and the first that
// names the primary is believed. The named server is then asked for its ROLE on every new
// connection, since a Sentinel may still name a primary that a failover has just demoted.

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "database/redis/redis_addr.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_target.h"
#include "database/resp/resp.h"

namespace database {

// What is asked of one Sentinel, as steps free of any I/O: send Bytes(), then hand each of the
// Replies() replies to Take(). AUTH comes first when the Sentinels have a password.
class SentinelQuestion final {
public:
    explicit SentinelQuestion(const RedisOptions& options);

    const std::string& Bytes() const { return bytes_; }
    int Replies() const { return replies_; }
    // An error means this Sentinel did not name the primary; the next one is asked.
    common::Status Take(const RespValue& reply);
    // Once every reply is taken without an error.
    const HostPort& Primary() const { return primary_; }

private:
    const RedisOptions& options_;
    std::string bytes_;
    int replies_ = 1;
    int taken_ = 0;
    HostPort primary_;
};

// The primary as the first Sentinel that answers names it, each within the connection's time
// limits; the error says why none did.
asio::awaitable<common::Result<HostPort>> FindPrimary(const RedisOptions& options);

// Sent on each new connection to a primary the Sentinels named.
std::string RoleCommand();
// Whether the ROLE `reply` of the server at `where` says it is a primary.
common::Status CheckRole(const RespValue& reply, const HostPort& where);

// What a "+switch-master" notice says of `master_name`: its new primary; nullopt when the
// message is not such a notice, or is about another name.
std::optional<HostPort> SwitchedPrimary(const RespValue& message, std::string_view master_name);

// Listens on one Sentinel at a time for "+switch-master" of the target's name and makes the
// target learn the new primary within a quarter of a second, so that connections to the old one
// stop being used even while it still accepts writes: a Sentinel only demotes a live old primary
// seconds later. A Sentinel that stops answering is left for the next one.
// Once subscribed it asks that Sentinel for the primary, which covers a failover while no
// Sentinel was listened to. Failed connections and READONLY replies lead to the new primary
// without it, only later.
//
// It is one coroutine on the event loop it is given, which it keeps busy until it ends: once
// Stop() (or the destructor) has been seen on that loop, or with the loop's io_context.
class SentinelWatch final {
public:
    SentinelWatch(asio::io_context& loop, std::shared_ptr<RedisTarget> target);
    ~SentinelWatch();
    SentinelWatch(const SentinelWatch&) = delete;
    SentinelWatch& operator=(const SentinelWatch&) = delete;

    // Ends the watch soon after, whatever it waits for; safe from any thread.
    void Stop();

private:
    asio::io_context& loop_;
    // Shared with the coroutine, whose cancellation hangs on it until the coroutine's end.
    std::shared_ptr<asio::cancellation_signal> stop_;
};

}  // namespace database
