#pragma once

#include <chrono>

namespace common {

// A point in time kept to the millisecond, as the relational store keeps it.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds>;

}  // namespace common
