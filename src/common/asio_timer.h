#pragma once

#include <asio/steady_timer.hpp>
#include <exception>
#include <string>

#include "common/log.h"

namespace common {

// Wakes whatever waits on the timer. asio declares a failed cancel by exception, though its timer
// service never fails one; pools call this from destructors, which must not throw.
inline void CancelTimer(asio::steady_timer& timer) noexcept {
    try {
        timer.cancel();
    } catch (const std::exception& e) {
        LogLine(std::string("timer cancel failed: ") + e.what());
    }
}

}  // namespace common
