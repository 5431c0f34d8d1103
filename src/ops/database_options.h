#pragma once

#include <chrono>

#include "config/config.h"
#include "database/mysql/types.h"
#include "database/redis/redis_options.h"

namespace ops {

// Where the settings point MySQL and Redis, as the server and a check of its settings use them.
database::MySQLOptions MySQLOptionsOf(const config::Config& cfg);
database::RedisOptions RedisOptionsOf(const config::Config& cfg);
// `options` for a client that fails within `limit` at every step on its own and never retries,
// over a single connection: for a check, to which a ping not answered at once is an answer.
database::RedisOptions OneTryOptions(database::RedisOptions options,
                                     std::chrono::milliseconds limit);

}  // namespace ops
