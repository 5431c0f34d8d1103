#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "database/redis/async_client.h"
#include "database/redis/redis.h"
#include "database/redis/redis_options.h"

namespace redistest {

// Which of the two clients a case runs against: the blocking one, or the one whose waits
// suspend a coroutine on an event loop.
enum class Kind { kBlocking, kAsync };
inline constexpr Kind kKinds[] = {Kind::kBlocking, Kind::kAsync};
inline const char* Name(Kind kind) { return kind == Kind::kBlocking ? "blocking" : "async"; }

inline std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// Runs `op` on `loop` until the loop has nothing left to do, and returns its result. The loop
// only stops once no timer, read or write of the client is pending, so a result also says that
// the operation left nothing behind.
template <class T>
T RunOn(asio::io_context& loop, asio::awaitable<T> op) {
    std::optional<T> result;
    // Spawned through a coroutine of no result: co_spawn would need a T made from nothing.
    auto keep = [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
    };
    asio::co_spawn(loop, keep(std::move(op), result), [](const std::exception_ptr& error) {
        if (error) std::rethrow_exception(error);
    });
    loop.restart();
    loop.run();
    return std::move(*result);
}

// The operations of either client, called alike, so that one table of cases checks both.
class EitherClient {
public:
    virtual ~EitherClient() = default;
    virtual common::Result<database::RespValue> Do(std::initializer_list<std::string_view>) = 0;
    virtual common::Status Ping() = 0;
    virtual common::Status Set(std::string_view key,
                               std::string_view value,
                               std::chrono::seconds ttl) = 0;
    virtual common::Result<std::optional<std::string>> Get(std::string_view key) = 0;
    virtual common::Result<std::int64_t> Del(std::string_view key) = 0;
    virtual common::Result<std::int64_t> DelIfEqual(std::string_view key,
                                                    std::string_view value) = 0;
};

class BlockingClient final : public EitherClient {
public:
    explicit BlockingClient(database::RedisOptions options) : client_(std::move(options)) {}
    common::Result<database::RespValue> Do(std::initializer_list<std::string_view> args) override {
        return client_.Do(args);
    }
    common::Status Ping() override { return client_.Ping(); }
    common::Status Set(std::string_view key,
                       std::string_view value,
                       std::chrono::seconds ttl) override {
        return client_.Set(key, value, ttl);
    }
    common::Result<std::optional<std::string>> Get(std::string_view key) override {
        return client_.Get(key);
    }
    common::Result<std::int64_t> Del(std::string_view key) override { return client_.Del(key); }
    common::Result<std::int64_t> DelIfEqual(std::string_view key, std::string_view value) override {
        return client_.DelIfEqual(key, value);
    }

private:
    database::RedisClient client_;
};

// Each call runs the loop on the calling thread until the call is over.
class AsyncClient final : public EitherClient {
public:
    explicit AsyncClient(database::RedisOptions options) : client_(loop_, std::move(options)) {}
    common::Result<database::RespValue> Do(std::initializer_list<std::string_view> args) override {
        return RunOn(loop_, client_.Do(args));
    }
    common::Status Ping() override { return RunOn(loop_, client_.Ping()); }
    common::Status Set(std::string_view key,
                       std::string_view value,
                       std::chrono::seconds ttl) override {
        return RunOn(loop_, client_.Set(key, value, ttl));
    }
    common::Result<std::optional<std::string>> Get(std::string_view key) override {
        return RunOn(loop_, client_.Get(key));
    }
    common::Result<std::int64_t> Del(std::string_view key) override {
        return RunOn(loop_, client_.Del(key));
    }
    common::Result<std::int64_t> DelIfEqual(std::string_view key, std::string_view value) override {
        return RunOn(loop_, client_.DelIfEqual(key, value));
    }

private:
    asio::io_context loop_;  // declared first: the client goes before its loop
    database::AsyncRedisClient client_;
};

inline std::unique_ptr<EitherClient> MakeClient(Kind kind, database::RedisOptions options) {
    if (kind == Kind::kBlocking) return std::make_unique<BlockingClient>(std::move(options));
    return std::make_unique<AsyncClient>(std::move(options));
}

}  // namespace redistest
