#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "common/result.h"
#include "database/redis/rdb.h"
#include "database/redis/redis_client.h"
#include "database/redis/redis_options.h"
#include "support/await_now.h"

namespace redistest {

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
    auto keep = [](asio::awaitable<T> inner, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(inner));
    };
    testsupport::AwaitOn(loop, keep(std::move(op), result));
    return std::move(*result);
}

// The client's operations as plain calls, each over when it returns; `Owner` has the client
// (client()) and runs an operation to its end (Run).
template <class Owner>
class PlainCalls {
public:
    common::Result<database::RespValue> Do(std::initializer_list<std::string_view> args) {
        return self().Run(self().client().Do(args));
    }
    common::Status Ping() { return self().Run(self().client().Ping()); }
    common::Status Set(std::string_view key, std::string_view value, std::chrono::seconds ttl) {
        return self().Run(self().client().Set(key, value, ttl));
    }
    common::Result<std::optional<std::string>> Get(std::string_view key) {
        return self().Run(self().client().Get(key));
    }
    common::Result<std::int64_t> Del(std::string_view key) {
        return self().Run(self().client().Del(key));
    }
    common::Result<std::int64_t> DelIfEqual(std::string_view key, std::string_view value) {
        return self().Run(self().client().DelIfEqual(key, value));
    }

private:
    Owner& self() { return static_cast<Owner&>(*this); }
};

// A client with a loop of its own, which each call runs on the calling thread until the call
// is over.
class ClientOnLoop final : public PlainCalls<ClientOnLoop> {
public:
    explicit ClientOnLoop(const database::RedisOptions& options) : client_(loop_, options) {}

    database::RedisClient& client() { return client_; }
    asio::io_context& loop() { return loop_; }
    template <class T>
    T Run(asio::awaitable<T> op) {
        return RunOn(loop_, std::move(op));
    }
    // Runs what was started on the loop until nothing is left.
    void RunLoop() {
        loop_.restart();
        loop_.run();
    }

private:
    asio::io_context loop_;  // declared first: the client goes before its loop
    database::RedisClient client_;
};

// The request path's Redis on one event loop that runs on a thread of its own, as a server's
// loop does: what goes on between requests (the watch of the Sentinels) goes on between calls.
// It stops the watch and lets the loop run out of work before it goes, so it shows that the
// watch ends when told to.
class RunningRedis final : public PlainCalls<RunningRedis> {
public:
    explicit RunningRedis(database::RedisOptions options)
        : redis_(loops_, std::move(options)),
          work_(asio::make_work_guard(loop_)),
          thread_([this] { loop_.run(); }) {
        client_ = Run(redis_.Client());
    }
    ~RunningRedis() {
        redis_.StopWatch();
        work_.reset();
        thread_.join();
    }
    RunningRedis(const RunningRedis&) = delete;
    RunningRedis& operator=(const RunningRedis&) = delete;

    database::RedisClient& client() { return *client_; }
    database::RDB& redis() { return redis_; }
    asio::io_context& loop() { return loop_; }

    // Runs `op` on the loop and waits for its end.
    template <class T>
    T Run(asio::awaitable<T> op) {
        std::promise<T> done;
        std::future<T> result = done.get_future();
        auto keep = [](asio::awaitable<T> inner, std::promise<T>& out) -> asio::awaitable<void> {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                out.set_value();
            } else {
                out.set_value(co_await std::move(inner));
            }
        };
        asio::co_spawn(loop_, keep(std::move(op), done), [&done](const std::exception_ptr& e) {
            if (e) done.set_exception(e);
        });
        return result.get();
    }

private:
    asio::io_context loop_;
    asio::io_context* const loops_[1] = {&loop_};
    database::RDB redis_;
    database::RedisClient* client_ = nullptr;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace redistest
