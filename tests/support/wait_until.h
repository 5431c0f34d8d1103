#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `done` every `step` until it holds or `limit` has passed; says whether it held.
inline bool WaitUntil(std::chrono::milliseconds limit,
                      std::chrono::milliseconds step,
                      const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace testsupport
