#include "ops/loop_heartbeat.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "support/wait_until.h"

namespace ops {
namespace {

using std::chrono::milliseconds;

// An event loop on a thread of its own that can be held in one handler, as a stuck loop is.
class HoldableLoop final {
public:
    HoldableLoop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~HoldableLoop() {
        Release();
        work_.reset();
        io_.stop();
        thread_.join();
    }
    asio::io_context* io() { return &io_; }
    void Hold() {
        held_ = true;
        asio::post(io_, [this] {
            while (held_) std::this_thread::sleep_for(milliseconds(1));
        });
    }
    void Release() { held_ = false; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::atomic<bool> held_{false};
    std::thread thread_;
};

// The watchdog hears from the beats only while every loop runs them, again as soon as a held
// loop turns again, and each beat a loop runs is timed.
TEST(LoopHeartbeat, AllTurnedOnlyWhileEveryLoopTurns) {
    // Made before the loops, so that it outlives every beat they may still run.
    const std::vector<double> bounds = {0.001, 1};
    metrics::Histogram lag(bounds);
    HoldableLoop a, b;
    std::atomic<int> turned{0};
    b.Hold();
    LoopHeartbeat heartbeat(
        {a.io(), b.io()},
        {.tick = milliseconds(5), .lag = &lag, .all_turned = [&turned] { ++turned; }});
    // Many ticks pass while b is held; a alone runs beats, and only the first is ever posted.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(turned.load(), 0);
    EXPECT_EQ(lag.Cumulative().back(), 1u);

    b.Release();
    EXPECT_TRUE(testsupport::WaitUntil(milliseconds(10'000), milliseconds(5),
                                       [&turned] { return turned.load() >= 3; }));
    EXPECT_GE(lag.Cumulative().back(), 6u);  // two loops, three beats each at least
}

}  // namespace
}  // namespace ops
