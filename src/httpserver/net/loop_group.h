#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace httpserver {

// The event loops and the threads that run them. Request functions run right on a loop's
// thread, which spares a hand-off between threads for every request; since they may block
// (a database, bcrypt), a monitor looks at every thread each tick, and a loop whose threads
// have all been inside one request since the last tick gets one more thread. Once the
// blocked request is over, a surplus thread leaves the loop and waits to be lent again.
class LoopGroup final {
public:
    // tick: how long a request may run before its loop is given another thread; on_tick is
    // called from the monitor on every tick.
    LoopGroup(unsigned loops,
              unsigned max_threads,
              std::chrono::microseconds tick,
              std::function<void()> on_tick);
    ~LoopGroup();
    LoopGroup(const LoopGroup&) = delete;
    LoopGroup& operator=(const LoopGroup&) = delete;

    void Start();  // one thread per loop, and the monitor
    // Stops every loop and joins every thread; a thread inside a request finishes it first.
    void Stop();

    std::size_t size() const { return loops_.size(); }
    asio::io_context& context(std::size_t i);
    std::size_t threads() const;  // threads started so far, lent or waiting

    // Marks the calling thread as running request functions while it lives.
    class BusyScope final {
    public:
        BusyScope();
        ~BusyScope();
        BusyScope(const BusyScope&) = delete;
        BusyScope& operator=(const BusyScope&) = delete;
    };

private:
    struct Loop;
    struct Worker;

    void WorkerMain(Worker* w);
    void RunLoop(Loop& loop);
    bool Retire(Loop& loop);
    void MonitorMain();
    void CheckStalls();
    void Lend(Loop& loop);

    std::vector<std::unique_ptr<Loop>> loops_;
    unsigned max_threads_;
    std::chrono::microseconds tick_;
    std::function<void()> on_tick_;

    mutable std::mutex mu_;
    std::condition_variable monitor_cv_;
    std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mu_
    std::vector<Worker*> idle_;                     // guarded by mu_
    bool stopping_ = false;                         // guarded by mu_
    std::thread monitor_;
};

}  // namespace httpserver
