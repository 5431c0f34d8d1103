#pragma once

// The one server that every connection of a client speaks to, and where it is now.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "common/result.h"
#include "database/redis/redis_addr.h"
#include "database/redis/redis_options.h"
#include "database/resp/resp.h"

namespace database {

// Where the primary is as one connection saw it: its address (or why there is none) and the
// generation it belongs to.
struct RedisPrimary {
    common::Result<HostPort> where;
    std::uint64_t generation = 0;
};

// One server as every connection to it sees it: the settings, where it is, and what it has said
// of itself. Safe to share between threads.
//
// With Sentinels the server is whichever primary they name, and it moves on a failover. Each
// primary learnt is a generation; a connection remembers the generation it was opened in, and
// the pools close those of an older one rather than reuse them, since the old primary may be a
// replica now (or gone). A SentinelWatch of the target hears of a failover at once; without one
// the connections find the new primary by failing on the old one.
class RedisTarget final {
public:
    explicit RedisTarget(RedisOptions options);
    RedisTarget(const RedisTarget&) = delete;
    RedisTarget& operator=(const RedisTarget&) = delete;

    const RedisOptions& options() const { return options_; }
    bool ViaSentinels() const { return !options_.sentinels.empty(); }
    // The current primary; with Sentinels an error until one has been learnt, and again once it
    // has been forgotten.
    RedisPrimary Current() const;
    // The generation of the current primary, for the pools; it only grows.
    const std::atomic<std::uint64_t>& generation() const { return generation_; }
    // The primary a Sentinel named when asked, unless another has been learnt meanwhile: then
    // that one, since this answer may have been given before the failover that it came from.
    RedisPrimary Learn(HostPort primary);
    // The primary a "+switch-master" notice names; a new address starts a generation.
    void Switch(HostPort primary);
    // A connection of `generation` met what a failover looks like: it failed, or its server
    // says it is a replica. The primary is forgotten, so the next connection asks the Sentinels
    // again, unless a later generation has replaced it already. Nothing happens without
    // Sentinels: a fixed address has nowhere else to go.
    void Forget(std::uint64_t generation);
    // Forget, when `reply` on a connection of `generation` says so: `conn_failed` (the network
    // failed it), or a READONLY error from a primary turned replica.
    void Judge(std::uint64_t generation, const common::Result<RespValue>& reply, bool conn_failed);
    std::string_view endpoint_kind() const;
    // Cleared once the server refuses maintenance notifications; later connections then skip
    // asking for them.
    std::atomic<bool>& maint_notifications() { return maint_notifications_; }

private:
    RedisOptions options_;
    mutable std::mutex mu_;
    common::Result<HostPort> where_;  // guarded by mu_
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> maint_notifications_{true};
};

}  // namespace database
