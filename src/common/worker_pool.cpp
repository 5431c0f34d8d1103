#include "common/worker_pool.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/processors.h"

namespace common {

namespace {

// Each new run time weighs this share into the mean, so that it follows a change of load
// within a few dozen jobs without jumping at every one.
constexpr std::int64_t kMeanWeight = 8;

std::int64_t threadProcessorNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Linux keeps a nice value per thread; the one the kernel knows this thread by is its id.
void lowerPriority(int nice) {
    if (nice == 0) return;
    int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), current + nice);
}

}  // namespace

WorkerPool::WorkerPool(std::size_t threads)
    : WorkerPool(WorkerPoolOptions{.threads = threads, .nice = 0, .on_wait = {}}) {}

WorkerPool::WorkerPool(WorkerPoolOptions options)
    : nice_(options.nice), on_wait_(std::move(options.on_wait)) {
    std::size_t threads = options.threads;
    if (threads == 0) threads = UsableProcessors().count;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { workerMain(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WorkerPool::submit(std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(mu_);
        // A job handed in while the pool is going away might find no thread left to run it, and
        // its caller would wait for ever: the owner has let a loop outlive the pool.
        if (stopping_) {
            std::fputs("WorkerPool: job handed in while the pool is being destroyed\n", stderr);
            std::abort();
        }
        job->queued_at = std::chrono::steady_clock::now();
        jobs_.push_back(std::move(job));
        queued_.fetch_add(1, std::memory_order_relaxed);
    }
    ready_.notify_one();
}

std::chrono::nanoseconds WorkerPool::ExpectedWait() const {
    auto ahead = static_cast<std::int64_t>(Queued());
    auto threads = static_cast<std::int64_t>(std::max<std::size_t>(threads_.size(), 1));
    return std::chrono::nanoseconds(ahead * mean_run_ns_.load(std::memory_order_relaxed) / threads);
}

void WorkerPool::workerMain() {
    lowerPriority(nice_);
    for (;;) {
        std::unique_ptr<Job> job;
        {
            std::unique_lock lock(mu_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, and nothing is left to finish
            job = std::move(jobs_.front());
            jobs_.pop_front();
            queued_.fetch_sub(1, std::memory_order_relaxed);
            running_.fetch_add(1, std::memory_order_relaxed);
        }
        if (on_wait_) on_wait_(std::chrono::steady_clock::now() - job->queued_at);
        // Processor time, not elapsed time: a job stretched by other work on its processor
        // (a flood of cheap refusals on the loops, say) must not make the estimate shed more,
        // which would feed that flood.
        std::int64_t started = threadProcessorNanoseconds();
        job->Run();  // counts itself done before it hands its caller the result
        std::int64_t ran = threadProcessorNanoseconds() - started;
        std::int64_t mean = mean_run_ns_.load(std::memory_order_relaxed);
        // Workers may race here; a lost update only leaves the mean one sample behind.
        mean_run_ns_.store(mean == 0 ? ran : mean + (ran - mean) / kMeanWeight,
                           std::memory_order_relaxed);
    }
}

}  // namespace common
