#pragma once

// Threads for work that would hold an event loop too long (bcrypt): a loop's coroutine hands a
// job over and is resumed on its own loop with the answer, while the loop serves others.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace common {

struct WorkerPoolOptions {
    std::size_t threads = 0;  // 0: one per usable processor (common::UsableProcessors)
    // Added to the threads' nice value, so that the event loops win the processors they share
    // with the workers; 0 leaves it as the process's.
    int nice = 0;
    // Told, on the worker, how long each job waited in the queue before a thread took it.
    std::function<void(std::chrono::nanoseconds)> on_wait;
};

// A fixed set of threads that take jobs in the order they were handed in. The figures may be
// read from any thread; each is exact on its own, the pair is not one snapshot.
//
// Destruction finishes every queued job, hands each answer to its caller's executor, then joins.
// A caller is resumed whenever its loop next runs, even after the pool is gone. A loop must
// outlive the jobs of its callers: stop the loops, destroy the pool, then the io_contexts, whose
// destruction drops the callers that were never resumed.
class WorkerPool final {
public:
    // threads == 0: one per usable processor (common::UsableProcessors).
    explicit WorkerPool(std::size_t threads = 0);
    explicit WorkerPool(WorkerPoolOptions options);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs fn() on a worker and resumes the calling coroutine on its own executor with what fn
    // returned, or with what it threw. The caller's thread is free while it waits.
    template <class Fn>
    asio::awaitable<std::invoke_result_t<Fn&>> Run(Fn fn);

    std::size_t Threads() const { return threads_.size(); }
    std::size_t Queued() const { return queued_.load(std::memory_order_relaxed); }
    std::size_t Running() const { return running_.load(std::memory_order_relaxed); }
    // How long a job handed in now would wait for a thread: the jobs queued ahead of it, shared
    // among the threads, at the processor time recent jobs took on average. Zero before any job
    // has run.
    std::chrono::nanoseconds ExpectedWait() const;

private:
    struct Job {
        std::chrono::steady_clock::time_point queued_at;
        virtual ~Job() = default;
        virtual void Run() noexcept = 0;
    };
    template <class F>
    struct JobOf final : Job {
        explicit JobOf(F f) : fn(std::move(f)) {}
        void Run() noexcept override { fn(); }
        F fn;
    };

    void submit(std::unique_ptr<Job> job);
    void workerMain();

    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<Job>> jobs_;  // guarded by mu_
    bool stopping_ = false;                  // guarded by mu_
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::size_t> running_{0};
    std::atomic<std::int64_t> mean_run_ns_{0};  // moving mean of processor time, by the workers
    const int nice_;
    const std::function<void(std::chrono::nanoseconds)> on_wait_;
    std::vector<std::thread> threads_;
};

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> WorkerPool::Run(Fn fn) {
    using R = std::invoke_result_t<Fn&>;
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    // Written by the worker before it posts the resumption, read here after it: the loop's
    // queue orders the two. This frame cannot go away meanwhile, since the job holds the handler
    // that owns it.
    std::optional<Stored> result;
    std::exception_ptr error;
    // The caller's loop does not run out of work meanwhile: co_spawn counts a coroutine as work
    // of its executor for as long as it lives.
    auto initiate = [&](auto handler) {
        auto job = [this, &result, &error, fn = std::move(fn),
                    handler = std::move(handler)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    result.emplace();
                } else {
                    result.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception();
            }
            // Done before the caller can resume, so that it never sees its own job running.
            running_.fetch_sub(1, std::memory_order_relaxed);
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, std::move(handler));
        };
        submit(std::make_unique<JobOf<decltype(job)>>(std::move(job)));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate,
                                                                          asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the job set it, as it did not throw
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace common
