/*
 * Turns a configured pool size of zero into a bound scaled to the machine.
 */
#include "database/redis/redis_options.h"

#include "common/processors.h"

namespace database {

namespace {

constexpr std::size_t kConnectionsPerProcessor = 10;

}  // namespace

std::size_t PoolSize(const RedisOptions& options) {
    if (options.pool_size > 0) return options.pool_size;
    // With 4 usable processors this gives 40.
    return kConnectionsPerProcessor * common::UsableProcessors().count;
}

}  // namespace database
