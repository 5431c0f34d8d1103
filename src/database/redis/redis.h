#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_target.h"
#include "database/resp/resp.h"

namespace database {

class RedisPool;
class RedisConn;

// A Redis client safe for use by many threads at once. Each command borrows a pooled connection
// for its duration; connections are opened on demand and greet the server with HELLO 3 first.
// Commands that fail for reasons a new attempt may cure are sent again, a few times.
class RedisClient final {
public:
    explicit RedisClient(RedisOptions options);
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Sends one command (lower-case word first) and returns its reply; an error reply from the
    // server comes back as an error whose message is the server's text.
    common::Result<RespValue> Do(std::span<const std::string_view> args);
    common::Result<RespValue> Do(std::initializer_list<std::string_view> args) {
        return Do(std::span<const std::string_view>(args.begin(), args.size()));
    }

    common::Status Ping();
    // SET with "ex" seconds; a ttl of zero or less stores the value without expiry.
    common::Status Set(std::string_view key, std::string_view value, std::chrono::seconds ttl);
    // The stored text, or nullopt when the key does not exist.
    common::Result<std::optional<std::string>> Get(std::string_view key);
    // The number of keys removed.
    common::Result<std::int64_t> Del(std::string_view key);
    // Removes the key only while it holds exactly `value`, in one step on the server, so that a
    // value stored by someone else meanwhile stays; the number of keys removed.
    common::Result<std::int64_t> DelIfEqual(std::string_view key, std::string_view value);

private:
    common::Result<RespValue> run(std::string_view command);
    common::Result<RespValue> attempt(std::string_view command, bool& retriable);
    common::Result<std::unique_ptr<RedisConn>> open(bool& retriable);
    common::Status handshake(RedisConn& conn);

    RedisTarget target_;
    std::unique_ptr<RedisPool> pool_;
};

// The process-wide client of start-up: null until ConnectRedis, then valid until CloseRedis.
// Start-up sets it once, before any request thread exists; readers need no lock.
extern RedisClient* RDB;

// Creates the client, stores it in RDB (whatever the outcome) and sends PING; returns the
// PING's error. A later call replaces RDB, which only tests do.
common::Status ConnectRedis(const RedisOptions& options);

// Closes RDB with its connections once start-up is done with it, so that only the request path's
// clients hold connections to the server.
void CloseRedis();

}  // namespace database
