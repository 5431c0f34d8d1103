/*
 * Translates the flat configuration into the option structs of the two database clients, and
 * tightens the Redis ones for a single quick attempt.
 */
#include "ops/database_options.h"

#include "database/redis/redis_addr.h"

namespace ops {

database::MySQLOptions MySQLOptionsOf(const config::Config& cfg) {
    return {
        .user = cfg.db_user,
        .password = cfg.db_password,
        .host = cfg.db_host,
        .port = cfg.db_port,
        .database = cfg.db_name,
    };
}

database::RedisOptions RedisOptionsOf(const config::Config& cfg) {
    database::RedisOptions options;
    options.addr = cfg.redis_addr;
    options.password = cfg.redis_password;
    // The setting is one string holding a list; the client takes the addresses apart.
    options.sentinels = database::SplitAddrList(cfg.redis_sentinels);
    options.master_name = cfg.redis_master_name;
    options.sentinel_password = cfg.redis_sentinel_password;
    return options;
}

// Works on its own copy, so the caller's options keep their values. The limit bounds each step,
// not their sum: at 5000 ms, a slow connect followed by a slow read can take longer than 5
// seconds.
database::RedisOptions OneTryOptions(database::RedisOptions options,
                                     std::chrono::milliseconds limit) {
    options.connect_timeout = limit;
    options.read_timeout = limit;
    options.write_timeout = limit;
    options.pool_timeout = limit;
    options.pool_size = 1;
    options.max_retries = 0;
    return options;
}

}  // namespace ops
