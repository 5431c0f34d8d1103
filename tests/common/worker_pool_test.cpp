#include "common/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"

namespace common {
namespace {

using std::chrono::milliseconds;

void rethrow(const std::exception_ptr& error) {
    if (error) std::rethrow_exception(error);
}

// Waits until `done` holds, for at most a time no healthy run comes near; says whether it held.
bool waitUntil(const std::function<bool()>& done) {
    return testsupport::WaitUntil(std::chrono::seconds(10), milliseconds(1), done);
}

// Nothing but the pool's jobs keeps these loops running: run() returning before every caller
// is back would mean a job was not counted as work of its caller's loop.
TEST(WorkerPool, RunsJobsInArrivalOrderOnWorkersAndResumesCallersOnTheirLoop) {
    WorkerPool pool(1);
    asio::io_context loop;
    const auto loop_thread = std::this_thread::get_id();
    constexpr int kJobs = 5;
    std::mutex mu;
    std::vector<int> ran;
    std::vector<std::thread::id> job_threads;
    std::vector<int> resumed_on_loop;
    std::size_t queued_seen = 0, running_seen = 0;
    for (int i = 0; i < kJobs; ++i) {
        asio::co_spawn(
            loop,
            [&, i]() -> asio::awaitable<void> {
                int got = co_await pool.Run([&, i] {
                    // The first job holds the only worker until all the others wait in line.
                    if (i == 0) {
                        EXPECT_TRUE(waitUntil([&] { return pool.Queued() == kJobs - 1; }));
                        queued_seen = pool.Queued();
                        running_seen = pool.Running();
                    }
                    std::lock_guard lock(mu);
                    ran.push_back(i);
                    job_threads.push_back(std::this_thread::get_id());
                    return i * 10;
                });
                EXPECT_EQ(got, i * 10);
                if (std::this_thread::get_id() == loop_thread) resumed_on_loop.push_back(i);
            },
            rethrow);
    }
    loop.run();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(resumed_on_loop.size(), static_cast<std::size_t>(kJobs));
    ASSERT_EQ(job_threads.size(), static_cast<std::size_t>(kJobs));
    for (auto id : job_threads) EXPECT_NE(id, loop_thread);
    EXPECT_EQ(queued_seen, static_cast<std::size_t>(kJobs - 1));
    EXPECT_EQ(running_seen, 1u);
    EXPECT_EQ(pool.Queued(), 0u);
    EXPECT_EQ(pool.Running(), 0u);
}

TEST(WorkerPool, ThreadsRunJobsSideBySide) {
    constexpr std::size_t kThreads = 3;
    WorkerPool pool(kThreads);
    asio::io_context loop;
    std::atomic<std::size_t> arrived{0};
    int met = 0;
    for (std::size_t i = 0; i < kThreads; ++i) {
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                // Each job waits for all the others to have started: only threads that run
                // side by side get there.
                met += co_await pool.Run([&] {
                    ++arrived;
                    return waitUntil([&] { return arrived == kThreads; });
                });
            },
            rethrow);
    }
    loop.run();
    EXPECT_EQ(met, static_cast<int>(kThreads));
}

TEST(WorkerPool, WhatAJobThrowsReachesItsCaller) {
    WorkerPool pool(1);
    asio::io_context loop;
    std::string caught;
    bool void_job_ran = false;
    int after = 0;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            try {
                co_await pool.Run([]() -> int { throw std::runtime_error("no salt"); });
            } catch (const std::runtime_error& e) {
                caught = e.what();
            }
            co_await pool.Run([&] { void_job_ran = true; });
            after = co_await pool.Run([] { return 7; });
        },
        rethrow);
    loop.run();
    EXPECT_EQ(caught, "no salt");
    EXPECT_TRUE(void_job_ran);
    EXPECT_EQ(after, 7);  // the worker survived the throw
}

TEST(WorkerPool, LoopServesOthersWhileAJobRuns) {
    // The job only ends once a timer of the caller's loop has fired: were the loop held while
    // the job runs, the timer could not fire and the job would give up.
    WorkerPool pool(1);
    asio::io_context loop;
    std::atomic<bool> fired{false};
    std::optional<bool> job_saw_timer;
    asio::steady_timer timer(loop, milliseconds(20));
    timer.async_wait([&](std::error_code) { fired = true; });
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            job_saw_timer = co_await pool.Run([&] { return waitUntil([&] { return !!fired; }); });
        },
        rethrow);
    loop.run();
    ASSERT_TRUE(job_saw_timer.has_value());
    EXPECT_TRUE(*job_saw_timer);
}

TEST(WorkerPool, DestructionFinishesQueuedJobsAndCallersGetTheirAnswers) {
    std::optional<WorkerPool> pool(std::in_place, 1);
    asio::io_context loop;
    std::atomic<bool> go{false};
    std::vector<int> answers;
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(
            loop,
            [&, i]() -> asio::awaitable<void> {
                answers.push_back(co_await pool->Run([&, i] {
                    EXPECT_TRUE(waitUntil([&] { return !!go; }));
                    return i * i;
                }));
            },
            rethrow);
    }
    ASSERT_TRUE(waitUntil([&] {
        loop.poll();
        return pool->Running() == 1 && pool->Queued() == 3;
    }));
    go = true;
    pool.reset();  // with jobs still in line
    loop.run();    // the callers wake only now, their pool gone
    EXPECT_EQ(answers, (std::vector<int>{0, 1, 4, 9}));
}

// Spins until this thread has used `d` of processor time, as a hash does.
void busyFor(std::chrono::nanoseconds d) {
    auto used = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto start = used();
    while (used() - start < d) {
    }
}

// The estimate a caller sheds load by: jobs ahead of it, shared among the threads, at what jobs
// have been seen to take; and each job's wait reported as it starts.
TEST(WorkerPool, ExpectedWaitAndReportedWaitsFollowTheQueue) {
    constexpr auto kHold = milliseconds(30);
    std::mutex mu;
    std::vector<std::chrono::nanoseconds> waits;
    WorkerPool pool(
        WorkerPoolOptions{.threads = 2, .nice = 0, .on_wait = [&](std::chrono::nanoseconds w) {
                              std::lock_guard lock(mu);
                              waits.push_back(w);
                          }});
    EXPECT_EQ(pool.ExpectedWait().count(), 0);
    asio::io_context loop;
    std::atomic<bool> go{false};
    constexpr int kJobs = 8;
    for (int i = 0; i < kJobs; ++i) {
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                co_await pool.Run([&] {
                    EXPECT_TRUE(waitUntil([&] { return !!go; }));
                    busyFor(kHold);
                });
            },
            rethrow);
    }
    ASSERT_TRUE(waitUntil([&] {
        loop.poll();
        return pool.Running() == 2 && pool.Queued() == kJobs - 2;
    }));
    EXPECT_EQ(pool.ExpectedWait().count(), 0) << "no job has finished yet";
    go = true;
    ASSERT_TRUE(waitUntil([&] { return pool.Running() + pool.Queued() <= kJobs - 2; }));
    // Every job that ran used kHold of processor time at least; what is still queued (read after
    // the estimate, so never more than it saw) waits at least its share of that.
    auto expected = pool.ExpectedWait();
    std::size_t queued = pool.Queued();
    EXPECT_GE(expected, queued * kHold / 2 - milliseconds(1));
    loop.run();
    std::lock_guard lock(mu);
    ASSERT_EQ(waits.size(), static_cast<std::size_t>(kJobs));
    // The last two jobs waited behind three rounds of held jobs at the least.
    std::sort(waits.begin(), waits.end());
    EXPECT_GE(waits.back(), 3 * kHold);
}

TEST(WorkerPool, ThreadsRunAtTheNiceValueAsked) {
    const int base = ::getpriority(PRIO_PROCESS, 0);
    WorkerPool pool(WorkerPoolOptions{.threads = 1, .nice = 5, .on_wait = {}});
    asio::io_context loop;
    int seen = -100;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            seen = co_await pool.Run(
                [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); });
        },
        rethrow);
    loop.run();
    EXPECT_EQ(seen, std::min(base + 5, 19));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), base) << "the caller's thread is left alone";
}

}  // namespace
}  // namespace common
