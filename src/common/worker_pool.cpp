#include "common/worker_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/processors.h"

namespace common {

WorkerPool::WorkerPool(std::size_t threads) {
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
        jobs_.push_back(std::move(job));
        queued_.fetch_add(1, std::memory_order_relaxed);
    }
    ready_.notify_one();
}

void WorkerPool::workerMain() {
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
        job->Run();  // counts itself done before it hands its caller the result
    }
}

}  // namespace common
