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
    options.sentinels = database::SplitAddrList(cfg.redis_sentinels);
    options.master_name = cfg.redis_master_name;
    options.sentinel_password = cfg.redis_sentinel_password;
    return options;
}

}  // namespace ops
