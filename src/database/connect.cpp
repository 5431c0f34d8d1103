/*
 * Hands the process-wide settings to the overloads that take options, and returns their status
 * unchanged.
 */
#include "database/connect.h"

#include "config/config.h"
#include "database/mysql.h"
#include "database/redis.h"

namespace database {

common::Status ConnectMySQL() {
    // Load must have run before this, or the settings are still empty.
    const config::Config& c = config::AppConfig();
    return ConnectMySQL(MySQLOptions{
        .user = c.DBUser,
        .password = c.DBPassword,
        .host = c.DBHost,
        .port = c.DBPort,
        .database = c.DBName,
    });
}

common::Status ConnectRedis() {
    const config::Config& c = config::AppConfig();
    RedisOptions options;
    options.addr = c.RedisAddr;
    options.password = c.RedisPassword;
    return ConnectRedis(options);
}

}  // namespace database
