#pragma once

#include <chrono>
#include <functional>

namespace common {

// A point in time kept to the millisecond, as the relational store keeps it.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

// Where an object that issues or checks expiring things reads "now". Start-up passes SystemNow;
// tests pass a clock they set, so that expiry is checked at a moment they choose.
using Clock = std::function<Time()>;

inline Time SystemNow() {
    return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace common
