#pragma once

// How a Redis client is told to reach its server, and how many connections it may hold.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace database {

struct RedisOptions {
    std::string addr;      // "host:port"; unused when `sentinels` is set
    std::string password;  // empty: no password
    // "host:port" of each Sentinel, asked in this order for the primary of `master_name`;
    // empty: `addr` is the server.
    std::vector<std::string> sentinels;
    std::string master_name;
    std::string sentinel_password;  // sent as AUTH to the Sentinels; empty: none
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds read_timeout{3000};
    std::chrono::milliseconds write_timeout{3000};
    std::chrono::milliseconds pool_timeout{4000};  // wait for a free connection
    std::chrono::milliseconds idle_timeout{30 * 60 * 1000};
    std::size_t pool_size = 0;  // 0: ten per usable processor
    int max_retries = 3;
};

// The bound on open connections that `options` asks for.
std::size_t PoolSize(const RedisOptions& options);

}  // namespace database
