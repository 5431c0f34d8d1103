/*
 * One thread posts a shared Beat to the loops, sleeps for a tick, then compares the Beat's count
 * with the number of loops to decide whether to report and post again.
 */
#include "ops/loop_heartbeat.h"

#include <asio/post.hpp>
#include <atomic>
#include <utility>

namespace ops {

// Held by shared_ptr in every posted handler, so it outlives the heartbeat if a loop runs late.
struct LoopHeartbeat::Beat {
    std::chrono::steady_clock::time_point posted = std::chrono::steady_clock::now();
    std::atomic<std::size_t> ran{0};
};

// `thread_` is declared last, so the mutex, the condition and the flag exist before run() uses
// them.
LoopHeartbeat::LoopHeartbeat(std::vector<asio::io_context*> loops, HeartbeatOptions options)
    : loops_(std::move(loops)), options_(std::move(options)), thread_([this] { run(); }) {}

LoopHeartbeat::~LoopHeartbeat() {
    {
        // Setting the flag under the lock keeps run() from missing the wake-up between its test
        // and its sleep.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::shared_ptr<LoopHeartbeat::Beat> LoopHeartbeat::post() {
    auto beat = std::make_shared<Beat>();
    for (asio::io_context* loop : loops_) {
        asio::post(*loop, [beat, lag = options_.lag] {
            if (lag != nullptr) {
                lag->Observe(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - beat->posted)
                        .count());
            }
            beat->ran.fetch_add(1, std::memory_order_relaxed);
        });
    }
    return beat;
}

void LoopHeartbeat::run() {
    std::shared_ptr<Beat> last = post();
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, options_.tick, [this] { return stopping_; })) {
        // With 4 loops and a count of 3, nothing is reported and the same beat is looked at again
        // next tick.
        const bool all_turned = last->ran.load(std::memory_order_relaxed) == loops_.size();
        if (all_turned && options_.all_turned) options_.all_turned();
        // A loop that has not run the last beat gets no second one to queue up behind it.
        if (all_turned) last = post();
    }
}

}  // namespace ops
