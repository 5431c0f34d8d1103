#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace httpserver {

// Room for the longest text FormatDuration writes: "-2562047h47m16.854775808s".
inline constexpr std::size_t kDurationTextMax = 32;

// A span as an operator reads it: "0s", "850ns", "1.5µs", "1.204512ms", "2.5s", "1m30.5s",
// "1h0m0s". The fraction keeps only the digits that are not trailing zeros. Writes into `out`,
// which holds at least kDurationTextMax bytes, and returns the number of bytes written.
std::size_t FormatDuration(std::chrono::nanoseconds span, char* out);

// The same text as a string, for callers off the hot path.
std::string DurationText(std::chrono::nanoseconds span);

}  // namespace httpserver
