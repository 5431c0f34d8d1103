#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "metrics/registry.h"

namespace ops {

struct HeartbeatOptions {
    std::chrono::milliseconds tick{1000};
    // How late each loop ran the beat posted to it, in seconds; may be null. It must outlive
    // the loops: a beat still queued on one may run after the heartbeat is gone.
    metrics::Histogram* lag = nullptr;
    // Called at a tick when every loop ran the beat of the tick before; may be empty.
    std::function<void()> all_turned;
};

// A thread that posts a beat to every event loop at each tick. A loop stuck in one handler never
// runs its beat, so `all_turned` is not called until it turns again: the service manager's
// watchdog then restarts the process, as it should for a loop that stopped serving.
class LoopHeartbeat final {
public:
    LoopHeartbeat(std::vector<asio::io_context*> loops, HeartbeatOptions options);
    ~LoopHeartbeat();  // stops the thread; beats still queued on a loop run harmlessly
    LoopHeartbeat(const LoopHeartbeat&) = delete;
    LoopHeartbeat& operator=(const LoopHeartbeat&) = delete;

private:
    struct Beat;
    void run();
    std::shared_ptr<Beat> post();

    std::vector<asio::io_context*> loops_;
    HeartbeatOptions options_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ops
