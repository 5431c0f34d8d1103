#include "common/async_mutex.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace common {
namespace {

using namespace std::chrono_literals;

// Holders on two loops never overlap, and those that queued get the lock in the order they came.
TEST(AsyncMutex, ExcludesAcrossLoopsAndServesWaitersInOrder) {
    AsyncMutex mutex;
    asio::io_context first, second;
    std::mutex record_mu;
    std::vector<int> order;
    int inside = 0, most_inside = 0;

    auto holder = [&](int id, asio::io_context& loop) -> asio::awaitable<void> {
        AsyncMutex::Lock lock = co_await mutex.Acquire();
        {
            std::lock_guard g(record_mu);
            order.push_back(id);
            most_inside = std::max(most_inside, ++inside);
        }
        asio::steady_timer pause(loop, 20ms);
        co_await pause.async_wait(asio::use_awaitable);
        std::lock_guard g(record_mu);
        --inside;
    };

    // The first holder takes the lock on loop one; the others queue from alternating loops.
    asio::co_spawn(first, holder(0, first), asio::detached);
    first.run_one();  // runs up to the holder's pause
    for (int id = 1; id <= 6; ++id) {
        asio::io_context& loop = id % 2 == 0 ? first : second;
        asio::co_spawn(loop, holder(id, loop), asio::detached);
        (id % 2 == 0 ? first : second).poll();  // queues this waiter before the next one
    }
    std::thread other([&] { second.run(); });
    first.run();
    other.join();

    EXPECT_EQ(most_inside, 1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
}

// A coroutine waiting for the lock holds no thread: its loop runs other work meanwhile.
TEST(AsyncMutex, WaitingKeepsTheLoopRunning) {
    AsyncMutex mutex;
    asio::io_context loop;
    bool ticked_while_waiting = false, got_it = false;

    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            AsyncMutex::Lock lock = co_await mutex.Acquire();
            asio::steady_timer pause(loop, 50ms);
            co_await pause.async_wait(asio::use_awaitable);
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            AsyncMutex::Lock lock = co_await mutex.Acquire();
            got_it = true;
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer pause(loop, 10ms);
            co_await pause.async_wait(asio::use_awaitable);
            ticked_while_waiting = !got_it;
        },
        asio::detached);
    loop.run();

    EXPECT_TRUE(ticked_while_waiting);
    EXPECT_TRUE(got_it);
}

}  // namespace
}  // namespace common
