#include "common/local_zone.h"

#include <array>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace common {
namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b < 0) ? q - 1 : q;
}

std::int64_t lookUpOffset(std::int64_t secs) {
    const auto tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (localtime_r(&tt, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
}

// Each thread remembers the offsets of many quarter hours. One is remembered only when its first
// and its last second have the same offset, and no zone changes its offset twice within a quarter
// hour. The zone's name and standard offset, which setting another zone changes, are part of what
// is remembered.
constexpr std::int64_t kSpan = 900;

struct KnownSpan {
    std::int64_t span = LLONG_MIN;
    std::int64_t offset = 0;
    long zone = 0;
    const char* name = nullptr;
};

}  // namespace

std::int64_t LocalOffsetAt(std::int64_t secs) {
    // Enough for the distinct quarter hours of a long list of rows; the slot is a hash of the
    // quarter hour, since rows made at even intervals would share slots of a plain remainder.
    thread_local std::array<KnownSpan, 256> known;
    const std::int64_t span = floorDiv(secs, kSpan);
    const std::uint64_t mixed = static_cast<std::uint64_t>(span) * 0x9E3779B97F4A7C15ULL;
    KnownSpan& k = known[static_cast<std::size_t>(mixed >> 56)];
    if (k.span == span && k.zone == ::timezone && k.name == ::tzname[0]) return k.offset;
    const std::int64_t first = lookUpOffset(span * kSpan);
    const std::int64_t last = lookUpOffset(span * kSpan + kSpan - 1);
    if (first != last) return lookUpOffset(secs);
    k = KnownSpan{span, first, ::timezone, ::tzname[0]};
    return first;
}

WallClock WallClockOf(std::int64_t wall_secs) {
    using namespace std::chrono;
    const std::int64_t days = floorDiv(wall_secs, 86400);
    const std::int64_t in_day = wall_secs - days * 86400;
    const year_month_day date{sys_days(std::chrono::days(days))};
    return WallClock{static_cast<int>(date.year()),
                     static_cast<int>(static_cast<unsigned>(date.month())),
                     static_cast<int>(static_cast<unsigned>(date.day())),
                     static_cast<int>(in_day / 3600),
                     static_cast<int>(in_day % 3600 / 60),
                     static_cast<int>(in_day % 60)};
}

}  // namespace common
