/*
 * Runs two event loops on two threads against one server and checks that a coroutine is handed the
 * client of the loop it runs on, and that the connection limit is split between the loops. All
 * callers are spawned before either thread starts, and the pools are inspected only after both
 * threads have been joined.
 */
#include "database/redis/loop_redis.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "database/redis/private_redis.h"

namespace database {
namespace {

TEST(LoopRedis, EachLoopTalksThroughItsOwnClientWithItsShareOfTheConnections) {
    redistest::PrivateRedis server;
    RedisOptions options;
    options.addr = server.Addr();
    options.pool_size = 5;
    asio::io_context first, second;
    asio::io_context* const loops[] = {&first, &second};
    LoopRedis redis(loops, options);
    ASSERT_EQ(redis.size(), 2u);

    // More callers than connections on each loop, all at once, so that each pool opens all it
    // may; each loop writes keys of its own and reads them back.
    constexpr int kCallers = 8;
    // Coroutines on both threads write these two, hence the atomics.
    std::atomic<int> foreign_client{0}, answered{0};
    // One vector for each loop, written only from that loop's thread, so no lock is needed.
    std::vector<std::string> failures[2];
    for (std::size_t l = 0; l < 2; ++l) {
        for (int c = 0; c < kCallers; ++c) {
            asio::co_spawn(
                *loops[l],
                [&, l, c]() -> asio::awaitable<void> {
                    AsyncRedisClient* client = co_await redis.Client();
                    // Client() takes no argument, so it has to find the loop from the coroutine
                    // that awaits it; at(l) names the client expected there.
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
    // Each io_context is run by exactly one thread, so the coroutines of one loop never overlap,
    // while the two loops do run in parallel.
    std::thread first_thread([&] { first.run(); });
    std::thread second_thread([&] { second.run(); });
    first_thread.join();
    second_thread.join();

    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();
    EXPECT_EQ(answered, 2 * kCallers);
    EXPECT_EQ(foreign_client, 0);
    // Five connections over two loops: three and two, five in all.
    EXPECT_EQ(redis.at(0).pool().Open(), 3u);
    EXPECT_EQ(redis.at(1).pool().Open(), 2u);
    for (std::size_t l = 0; l < 2; ++l) {
        SCOPED_TRACE(l);
        const AsyncRedisPool& pool = redis.at(l).pool();
        // With both loops at rest, the figures must agree with the pool's direct counts.
        RedisPoolFigures seen = pool.Figures();
        EXPECT_EQ(seen.open, pool.Open());
        EXPECT_EQ(seen.idle, pool.Idle());
        EXPECT_EQ(seen.waiting, 0u);
    }
    // The sum over both loops, 3 + 2, with each connection back in its pool.
    RedisPoolFigures all = redis.Figures();
    EXPECT_EQ(all.open, 5u);
    EXPECT_EQ(all.idle, 5u);
    EXPECT_EQ(all.waiting, 0u);
}

}  // namespace
}  // namespace database
