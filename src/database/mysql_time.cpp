/*
 * Converts between millisecond timestamps and calendar fields in the process's local time zone,
 * and rounds finer clock readings to the millisecond. A zero time and an all-zero date are
 * answered before the C library's zone rules are asked.
 */
#include "database/mysql_time.h"

#include <ctime>

namespace database {

common::Time RoundToMillisecond(std::chrono::system_clock::time_point t) {
    using std::chrono::nanoseconds;
    constexpr std::int64_t kNanosPerMilli = 1'000'000;
    std::int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
    // Half a millisecond is added before the floor, so 1,500,000 ns becomes 2 ms, while -1,600,000
    // ns shifts to -1,100,000 and floors to -2 ms.
    std::int64_t shifted = ns + kNanosPerMilli / 2;
    // Floor division, so that readings before 1970 round the same way as later ones.
    std::int64_t ms = shifted / kNanosPerMilli;
    if (shifted % kNanosPerMilli < 0) --ms;
    return common::Time(std::chrono::milliseconds(ms));
}

common::Time Now() { return RoundToMillisecond(std::chrono::system_clock::now()); }

LocalTime ToLocal(common::Time t) {
    if (IsZero(t)) return LocalTime{};
    std::int64_t ms = t.time_since_epoch().count();
    std::int64_t secs = ms / 1000;
    std::int64_t rest = ms % 1000;
    // Before 1970 the remainder is negative: -1 ms gives 0 and -1, corrected to second -1 plus 999
    // ms.
    if (rest < 0) {
        rest += 1000;
        --secs;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1,         tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec,         static_cast<int>(rest)};
}

common::Time FromLocal(const LocalTime& local) {
    // mktime would normalise month 0 and day 0 into a real, earlier date.
    if (local.year == 0 && local.month == 0 && local.day == 0) return common::Time{};
    std::tm tm{};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second;
    tm.tm_isdst = -1;  // let the zone rules decide, as the wall clock showed it
    std::time_t secs = std::mktime(&tm);
    return common::Time(
        std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000 + local.millisecond));
}

}  // namespace database
