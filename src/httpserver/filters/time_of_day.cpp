/*
 * Formats a local time as eight characters and keeps a recent copy in one atomic word. The
 * constructor fills that word before it starts the thread, so a reader finds a complete text from
 * the outset. The thread then replaces the word after each timed wait until the destructor stops
 * and joins it.
 */
#include "httpserver/filters/time_of_day.h"

#include <cstring>

#include "common/ascii.h"

namespace httpserver {

TimeOfDayText FormatTimeOfDay(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    TimeOfDayText text{};
    common::PutTwoDigits(text.data(), tm.tm_hour);
    text[2] = ':';
    common::PutTwoDigits(text.data() + 3, tm.tm_min);
    text[5] = ':';
    common::PutTwoDigits(text.data() + 6, tm.tm_sec);
    return text;
}

TimeOfDayClock::TimeOfDayClock() {
    refresh();
    thread_ = std::thread([this] { run(); });
}

TimeOfDayClock::~TimeOfDayClock() {
    {
        std::lock_guard lock(mu_);
        // Set under the mutex, so the change cannot fall between the thread's test of the flag and
        // its sleep, where the notification would be lost.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

TimeOfDayText TimeOfDayClock::Read() const {
    std::uint64_t word = text_.load(std::memory_order_relaxed);
    TimeOfDayText text;
    std::memcpy(text.data(), &word, text.size());
    return text;
}

void TimeOfDayClock::refresh() {
    TimeOfDayText text = FormatTimeOfDay(std::time(nullptr));
    std::uint64_t word = 0;
    std::memcpy(&word, text.data(), text.size());
    text_.store(word, std::memory_order_relaxed);
}

void TimeOfDayClock::run() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, kRefresh, [this] { return stopping_; })) {
        // Formatting runs unlocked, so the destructor can set the flag meanwhile; the predicate
        // sees it before the next sleep.
        lock.unlock();
        refresh();
        lock.lock();
    }
}

}  // namespace httpserver
