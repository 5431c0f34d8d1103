/*
 * Formats a time as the fixed-width GMT date of HTTP headers and caches the latest text for
 * readers that take no lock. Refresh stores the text as atomic words between two increments of a
 * counter; Read copies the words and starts over if the counter was odd or has moved. Calls to
 * Refresh must not overlap, since nothing here keeps two writers apart.
 */
#include "httpserver/protocol/http_date.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/ascii.h"

namespace httpserver {

namespace {

// Copies exactly the text's bytes: every field of the date has a fixed width and no terminator.
void put(char* p, std::string_view text) { std::copy(text.begin(), text.end(), p); }

}  // namespace

HttpDate FormatHttpDate(std::time_t t) {
    static constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    std::tm tm{};
    gmtime_r(&t, &tm);
    HttpDate d{};
    char* p = d.data();
    // Weekdays count from Sunday as 0, so 3 takes "Wed" at offset 9.
    put(p, kDays.substr(3 * static_cast<std::size_t>(tm.tm_wday), 3));
    put(p + 3, ", ");
    common::PutTwoDigits(p + 5, tm.tm_mday);
    p[7] = ' ';
    put(p + 8, kMonths.substr(3 * static_cast<std::size_t>(tm.tm_mon), 3));
    p[11] = ' ';
    int year = (tm.tm_year + 1900) % 10000;
    common::PutTwoDigits(p + 12, year / 100);
    common::PutTwoDigits(p + 14, year % 100);
    p[16] = ' ';
    common::PutTwoDigits(p + 17, tm.tm_hour);
    p[19] = ':';
    common::PutTwoDigits(p + 20, tm.tm_min);
    p[22] = ':';
    common::PutTwoDigits(p + 23, tm.tm_sec);
    put(p + 25, " GMT");
    return d;
}

DateCache::DateCache() { Refresh(std::time(nullptr)); }

void DateCache::Refresh(std::time_t now) {
    // Within the same second the text cannot differ, so readers are not made to retry.
    if (now == shown_) return;
    shown_ = now;
    std::array<std::uint64_t, kWords> packed{};
    HttpDate text = FormatHttpDate(now);
    std::memcpy(packed.data(), text.data(), text.size());
    sequence_.fetch_add(1, std::memory_order_relaxed);  // odd: being written
    // Orders the odd count before the words: a reader that picks up a new word also finds the
    // counter changed.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < kWords; ++i) words_[i].store(packed[i], std::memory_order_relaxed);
    sequence_.fetch_add(1, std::memory_order_release);
}

HttpDate DateCache::Read() const {
    std::array<std::uint64_t, kWords> packed{};
    for (;;) {
        std::uint32_t before = sequence_.load(std::memory_order_acquire);
        for (std::size_t i = 0; i < kWords; ++i)
            packed[i] = words_[i].load(std::memory_order_relaxed);
        // Holds the second look at the counter behind the word loads; otherwise a half-old copy
        // could pass.
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) break;
    }
    HttpDate text{};
    std::memcpy(text.data(), packed.data(), text.size());
    return text;
}

}  // namespace httpserver
