#pragma once

// Finding the primary through Sentinels, alike for the blocking and the non-blocking client:
// the Sentinels are asked in order, and the first that names the primary is believed. The
// named server is then asked for its ROLE on every new connection, since a Sentinel may still
// name a primary that a failover has just demoted.

#include <asio/awaitable.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "database/redis/redis_addr.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_target.h"
#include "database/resp/resp.h"

namespace database {

// What is asked of one Sentinel, as steps that either kind of connection runs: send Bytes(),
// then hand each of the Replies() replies to Take(). AUTH comes first when the Sentinels have a
// password.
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
common::Result<HostPort> FindPrimary(const RedisOptions& options);
asio::awaitable<common::Result<HostPort>> FindPrimaryAsync(const RedisOptions& options);

// Sent on each new connection to a primary the Sentinels named.
std::string RoleCommand();
// Whether the ROLE `reply` of the server at `where` says it is a primary.
common::Status CheckRole(const RespValue& reply, const HostPort& where);

// What a "+switch-master" notice says of `master_name`: its new primary; nullopt when the
// message is not such a notice, or is about another name.
std::optional<HostPort> SwitchedPrimary(const RespValue& message, std::string_view master_name);

// Listens on one Sentinel at a time for "+switch-master" of the target's name and makes the
// target learn the new primary at once, so that connections to the old one stop being used
// even while it still accepts writes: a Sentinel only demotes a live old primary seconds later.
// Once subscribed it asks that Sentinel for the primary, which covers a failover while no
// Sentinel was listened to. Failed connections and READONLY replies lead to the new primary
// without it, only later. It runs on a thread of its own, which the destructor stops.
class SentinelWatch final {
public:
    explicit SentinelWatch(RedisTarget& target);
    ~SentinelWatch();
    SentinelWatch(const SentinelWatch&) = delete;
    SentinelWatch& operator=(const SentinelWatch&) = delete;

private:
    void run();
    // Subscribes on the Sentinel at `addr` and takes its notices until it fails or the watch
    // stops; the error says why it ended.
    common::Status listen(const std::string& addr);
    // Waits up to `pause` for the stop; true once stopped.
    bool stopping(std::chrono::milliseconds pause);

    RedisTarget& target_;
    int stop_fds_[2] = {-1, -1};  // a pipe whose reading end turns readable on stop
    std::thread thread_;
};

}  // namespace database
