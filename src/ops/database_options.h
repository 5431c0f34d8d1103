#pragma once

#include "config/config.h"
#include "database/mysql/types.h"
#include "database/redis/redis_options.h"

namespace ops {

// Where the settings point MySQL and Redis, as the server and a check of its settings use them.
database::MySQLOptions MySQLOptionsOf(const config::Config& cfg);
database::RedisOptions RedisOptionsOf(const config::Config& cfg);

}  // namespace ops
