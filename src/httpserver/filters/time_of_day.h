#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>

namespace httpserver {

using TimeOfDayText = std::array<char, 8>;  // "HH:MM:SS"

// The local time of day as "HH:MM:SS", 24-hour clock.
TimeOfDayText FormatTimeOfDay(std::time_t t);

// The local time of day, recomputed by one background thread every 500 ms, so that a request
// reads eight bytes instead of formatting the clock; the text lags by at most that much.
class TimeOfDayClock final {
public:
    static constexpr std::chrono::milliseconds kRefresh{500};

    TimeOfDayClock();   // computes the first text and starts the thread
    ~TimeOfDayClock();  // stops the thread
    TimeOfDayClock(const TimeOfDayClock&) = delete;
    TimeOfDayClock& operator=(const TimeOfDayClock&) = delete;

    TimeOfDayText Read() const;

private:
    void refresh();
    void run();

    // The eight characters fit one word, so a plain atomic store replaces the text whole.
    std::atomic<std::uint64_t> text_{0};
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace httpserver
