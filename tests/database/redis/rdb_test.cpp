#include "database/redis/rdb.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/redis/fake_redis.h"
#include "database/redis/private_redis.h"
#include "database/redis/redis_options.h"

namespace database {
namespace {

TEST(RDB, EachLoopTalksThroughItsOwnClientOverOnePoolForAll) {
    redistest::PrivateRedis server;
    RedisOptions options;
    options.addr = server.Addr();
    options.pool_size = 5;
    asio::io_context first, second;
    asio::io_context* const loops[] = {&first, &second};
    RDB redis(loops, options);
    ASSERT_EQ(redis.size(), 2u);

    // More callers than connections on each loop, all at once; each loop writes keys of its own
    // and reads them back, its callers sharing one connection.
    constexpr int kCallers = 8;
    std::atomic<int> foreign_client{0}, answered{0};
    std::vector<std::string> failures[2];
    for (std::size_t l = 0; l < 2; ++l) {
        for (int c = 0; c < kCallers; ++c) {
            asio::co_spawn(
                *loops[l],
                [&, l, c]() -> asio::awaitable<void> {
                    RedisClient* client = co_await redis.Client();
                    if (client != &redis.at(l)) ++foreign_client;
                    std::string key = "loop" + std::to_string(l) + ":" + std::to_string(c);
                    auto set = co_await client->Set(key, key, std::chrono::seconds(60));
                    if (!set.ok()) failures[l].push_back(set.error().message);
                    auto got = co_await client->Get(key);
                    if (!got.ok()) {
                        failures[l].push_back(got.error().message);
                    } else if (got->value_or("") == key) {
                        ++answered;
                    }
                },
                [](const std::exception_ptr& error) {
                    if (error) std::rethrow_exception(error);
                });
        }
    }
    std::thread first_thread([&] { first.run(); });
    std::thread second_thread([&] { second.run(); });
    first_thread.join();
    second_thread.join();

    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();
    EXPECT_EQ(answered, 2 * kCallers);
    EXPECT_EQ(foreign_client, 0);
    // One connection per loop, where five were allowed for both together.
    const RedisPool& pool = redis.pool();
    EXPECT_EQ(pool.Open(), 2u);
    EXPECT_EQ(pool.Idle(), 2u);
    RedisPoolFigures seen = redis.Figures();
    EXPECT_EQ(seen.open, 2u);
    EXPECT_EQ(seen.idle, 2u);
    EXPECT_EQ(seen.waiting, 0u);
}

// One connection for three loops: a caller of the loop that holds it shares it at once; of the
// other loops, the first caller of each waits in one line, served in the order they came, and the
// loop's later callers wait for that one and then share what it gets; the one connection moves to
// each loop in turn.
TEST(RDB, OneConnectionServesEveryLoopInArrivalOrder) {
    std::atomic<bool> let_go{false};
    std::mutex mu;
    std::vector<std::string> seen;  // the keys the server was asked for, in order
    redistest::FakeRedis fake([&](const redistest::Command& cmd, int) {
        if (cmd[0] == "hello") return redistest::Answer{"%0\r\n"};
        if (cmd[0] != "get") return redistest::Answer{"+OK\r\n"};
        {
            std::lock_guard lock(mu);
            seen.push_back(cmd[1]);
        }
        for (int i = 0; cmd[1] == "held" && !let_go && i < 5000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return redistest::Answer{"$1\r\nv\r\n"};
    });
    RedisOptions options;
    options.addr = fake.Addr();
    options.pool_size = 1;
    asio::io_context a, b, c;
    asio::io_context* const loops[] = {&a, &b, &c};
    RDB redis(loops, options);
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    std::vector<std::thread> threads;
    for (asio::io_context* loop : loops) {
        busy.push_back(asio::make_work_guard(*loop));
        threads.emplace_back([loop] { loop->run(); });
    }
    std::atomic<int> answered{0};
    auto get = [&](std::string key) -> asio::awaitable<void> {
        RedisClient* client = co_await redis.Client();
        auto got = co_await client->Get(key);
        if (got.ok() && got->value_or("") == "v") ++answered;
    };
    auto until = [](auto done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return done();
    };
    asio::co_spawn(a, get("held"), asio::detached);
    ASSERT_TRUE(until([&] {
        std::lock_guard lock(mu);
        return !seen.empty();
    }));
    // Queued one at a time, so that the order they came in is known; a1 is of the loop that holds
    // the connection and goes out on it behind "held", without waiting in line; c2 and b2 wait for
    // what c1 and b1 get.
    const std::vector<std::pair<std::size_t, std::string>> callers = {
        {2, "c1"}, {0, "a1"}, {1, "b1"}, {2, "c2"}, {1, "b2"}};
    std::size_t in_line = 0;
    for (const auto& [loop, key] : callers) {
        asio::co_spawn(*loops[loop], get(key), asio::detached);
        const bool first_of_loop = key == "c1" || key == "b1";
        if (loop == 0) {
            // Whatever the loop runs after the caller's start, it runs once the caller has sent
            // its command and waits for the reply.
            std::atomic<bool> sent{false};
            asio::post(a, [&sent] { sent = true; });
            ASSERT_TRUE(until([&] { return sent.load(); }));
        } else if (first_of_loop) {
            ++in_line;
        } else {
            std::atomic<bool> waiting{false};
            asio::post(*loops[loop], [&waiting] { waiting = true; });
            ASSERT_TRUE(until([&] { return waiting.load(); }));
        }
        ASSERT_TRUE(until([&] { return redis.pool().Waiting() == in_line; })) << key;
    }
    let_go = true;
    EXPECT_TRUE(until([&] { return answered == 1 + static_cast<int>(callers.size()); }));
    busy.clear();
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(seen, (std::vector<std::string>{"held", "a1", "c1", "c2", "b1", "b2"}));
    EXPECT_EQ(fake.Connections(), 1);
    EXPECT_EQ(redis.pool().Open(), 1u);
}

}  // namespace
}  // namespace database
