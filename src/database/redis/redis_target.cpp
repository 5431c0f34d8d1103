/*
 * Tracks where the Redis server is and numbers its moves, so that connections opened before a move
 * can be told from later ones. A mutex guards the address, and the generation changes under it
 * too. Learn fills a missing address, Switch replaces it, and Forget clears it, often on the word
 * of Judge.
 */
#include "database/redis/redis_target.h"

#include "database/redis/redis_options.h"

namespace database {

RedisTarget::RedisTarget(RedisOptions options)
    : options_(std::move(options)),
      where_(ViaSentinels() ? common::Result<HostPort>(common::MakeError(
                                  "redis: no primary of " + options_.master_name + " known yet"))
                            : SplitHostPort(options_.addr)) {}

RedisPrimary RedisTarget::Current() const {
    std::lock_guard lock(mu_);
    return {where_, generation_.load(std::memory_order_relaxed)};
}

RedisPrimary RedisTarget::Learn(HostPort primary) {
    std::lock_guard lock(mu_);
    if (!where_.ok()) where_ = std::move(primary);
    return {where_, generation_.load(std::memory_order_relaxed)};
}

void RedisTarget::Switch(HostPort primary) {
    std::lock_guard lock(mu_);
    bool moved = where_.ok() && (where_->host != primary.host || where_->port != primary.port);
    // Replacing a known address with the same one keeps the generation, so pooled connections stay
    // usable.
    if (moved) generation_.fetch_add(1, std::memory_order_relaxed);
    where_ = std::move(primary);
}

void RedisTarget::Forget(std::uint64_t generation) {
    if (!ViaSentinels()) return;
    std::lock_guard lock(mu_);
    // A straggler of an older generation says nothing about the primary learnt since.
    if (generation != generation_.load(std::memory_order_relaxed)) return;
    // Raised along with clearing the address, so connections of the failed generation are already
    // outdated before a new primary is known.
    generation_.fetch_add(1, std::memory_order_relaxed);
    where_ = common::MakeError("redis: the primary of " + options_.master_name +
                               " is being looked up again");
}

void RedisTarget::Judge(std::uint64_t generation,
                        const common::Result<RespValue>& reply,
                        bool conn_failed) {
    bool readonly = reply.ok() && reply->type == RespType::kError &&
                    std::string_view(reply->str).starts_with("READONLY ");
    if (conn_failed || readonly) Forget(generation);
}

std::string_view RedisTarget::endpoint_kind() const {
    RedisPrimary primary = Current();
    return primary.where.ok() ? EndpointKind(primary.where->host) : "external-fqdn";
}

}  // namespace database
