#include "httpserver/net/loop_group.h"

#include <exception>
#include <optional>
#include <string>

#include "common/log.h"

namespace httpserver {

struct LoopGroup::Loop {
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        context.get_executor()};
    std::atomic<int> runners{0};  // threads lent to this loop, blocked ones included
    std::atomic<int> blocked{0};  // of those, the ones the monitor found stuck in a request
};

// One thread. Its state word is sequence << 2 | flagged << 1 | busy: the thread writes it at
// the start and end of each request; the monitor sets the flag when it finds the same busy
// word two ticks in a row.
struct LoopGroup::Worker {
    std::atomic<std::uint64_t> state{0};
    std::atomic<Loop*> loop{nullptr};
    std::uint64_t seen = 0;  // the monitor's last look
    std::condition_variable wake;
    std::thread thread;
};

namespace {

constexpr std::uint64_t kBusy = 1;
constexpr std::uint64_t kFlagged = 2;

struct ThreadWorker {
    std::atomic<std::uint64_t>* state = nullptr;
    std::atomic<int>* blocked_of_loop = nullptr;
    std::uint64_t sequence = 0;
};

thread_local ThreadWorker tls_worker;

}  // namespace

LoopGroup::BusyScope::BusyScope() {
    if (tls_worker.state == nullptr) return;
    tls_worker.state->store((++tls_worker.sequence << 2) | kBusy, std::memory_order_release);
}

LoopGroup::BusyScope::~BusyScope() {
    if (tls_worker.state == nullptr) return;
    std::uint64_t was =
        tls_worker.state->exchange(tls_worker.sequence << 2, std::memory_order_acq_rel);
    if (was & kFlagged) tls_worker.blocked_of_loop->fetch_sub(1, std::memory_order_acq_rel);
}

LoopGroup::LoopGroup(unsigned loops,
                     unsigned max_threads,
                     std::chrono::microseconds tick,
                     std::function<void()> on_tick)
    : max_threads_(max_threads < loops ? loops : max_threads),
      tick_(tick),
      on_tick_(std::move(on_tick)) {
    for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
}

LoopGroup::~LoopGroup() { Stop(); }

void LoopGroup::Start() {
    std::lock_guard lock(mu_);
    for (auto& loop : loops_) Lend(*loop);
    monitor_ = std::thread([this] { MonitorMain(); });
}

void LoopGroup::Stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
        for (auto& w : workers_) w->wake.notify_one();
    }
    monitor_cv_.notify_all();
    for (auto& loop : loops_) {
        loop->work.reset();
        loop->context.stop();
    }
    if (monitor_.joinable()) monitor_.join();
    // No thread is started once stopping_ is set, so the list is final here.
    for (auto& w : workers_) {
        if (w->thread.joinable()) w->thread.join();
    }
}

asio::io_context& LoopGroup::context(std::size_t i) { return loops_[i]->context; }

std::size_t LoopGroup::threads() const {
    std::lock_guard lock(mu_);
    return workers_.size();
}

void LoopGroup::Lend(Loop& loop) {
    // Called with mu_ held.
    if (stopping_) return;
    Worker* w = nullptr;
    if (!idle_.empty()) {
        w = idle_.back();
        idle_.pop_back();
    } else if (workers_.size() < max_threads_) {
        w = workers_.emplace_back(std::make_unique<Worker>()).get();
    } else {
        return;  // at the cap: the loop waits for one of its own threads
    }
    loop.runners.fetch_add(1, std::memory_order_acq_rel);
    w->loop.store(&loop, std::memory_order_release);
    if (w->thread.joinable()) {
        w->wake.notify_one();
    } else {
        w->thread = std::thread([this, w] { WorkerMain(w); });
    }
}

void LoopGroup::WorkerMain(Worker* w) {
    tls_worker.state = &w->state;
    for (;;) {
        Loop* loop = w->loop.load(std::memory_order_acquire);
        tls_worker.blocked_of_loop = &loop->blocked;
        RunLoop(*loop);
        std::unique_lock lock(mu_);
        w->loop.store(nullptr, std::memory_order_release);
        if (stopping_) return;
        idle_.push_back(w);
        w->wake.wait(lock, [&] { return stopping_ || w->loop.load() != nullptr; });
        if (stopping_) return;
    }
}

void LoopGroup::RunLoop(Loop& loop) {
    while (!loop.context.stopped()) {
        // Request functions are shielded already; what could still escape is an allocation
        // failure, which costs the one connection whose handler it unwound, not the loop.
        try {
            loop.context.run_one();
        } catch (const std::exception& e) {
            common::LogLine(std::string("event loop: a connection's handler threw: ") + e.what());
        } catch (...) {
            common::LogLine("event loop: a connection's handler threw");
        }
        if (Retire(loop)) return;
    }
    loop.runners.fetch_sub(1, std::memory_order_acq_rel);
}

bool LoopGroup::Retire(Loop& loop) {
    // A loop keeps one free thread beside those blocked in requests; any more leave it.
    int runners = loop.runners.load(std::memory_order_acquire);
    while (runners > 1 + loop.blocked.load(std::memory_order_acquire)) {
        if (loop.runners.compare_exchange_weak(runners, runners - 1)) return true;
    }
    return false;
}

void LoopGroup::MonitorMain() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        monitor_cv_.wait_for(lock, tick_, [&] { return stopping_; });
        if (stopping_) break;
        lock.unlock();
        if (on_tick_) on_tick_();
        lock.lock();
        CheckStalls();
    }
}

void LoopGroup::CheckStalls() {
    // Called with mu_ held.
    for (auto& w : workers_) {
        std::uint64_t s = w->state.load(std::memory_order_acquire);
        Loop* loop = w->loop.load(std::memory_order_acquire);
        if ((s & kBusy) && !(s & kFlagged) && s == w->seen && loop != nullptr) {
            loop->blocked.fetch_add(1, std::memory_order_acq_rel);
            if (!w->state.compare_exchange_strong(s, s | kFlagged)) {
                loop->blocked.fetch_sub(1, std::memory_order_acq_rel);  // it just finished
            }
        }
        w->seen = s;
    }
    for (auto& loop : loops_) {
        if (loop->runners.load() - loop->blocked.load() <= 0) Lend(*loop);
    }
}

}  // namespace httpserver
