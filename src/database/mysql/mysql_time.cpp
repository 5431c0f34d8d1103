#include "database/mysql/mysql_time.h"

#include "common/local_zone.h"

namespace database {

common::Time RoundToMillisecond(std::chrono::system_clock::time_point t) {
    using std::chrono::nanoseconds;
    constexpr std::int64_t kNanosPerMilli = 1'000'000;
    std::int64_t ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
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
    if (rest < 0) {
        rest += 1000;
        --secs;
    }
    const common::WallClock w = common::WallClockOf(secs + common::LocalOffsetAt(secs));
    return LocalTime{w.year, w.month, w.day, w.hour, w.minute, w.second, static_cast<int>(rest)};
}

common::Time FromLocal(const LocalTime& local) {
    if (local.year == 0 && local.month == 0 && local.day == 0) return common::Time{};
    // mktime would do, but glibc's re-checks the zone file on every call. Instead: the instant is
    // the wall clock read as UTC minus the offset in force at that instant. The offset of the
    // previous conversion is the first guess, so a run of rows usually costs one zone lookup.
    using namespace std::chrono;
    sys_days day = year_month_day(year(local.year), month(static_cast<unsigned>(local.month)),
                                  std::chrono::day(static_cast<unsigned>(local.day)));
    std::int64_t wall = duration_cast<seconds>(day.time_since_epoch()).count() +
                        std::int64_t{local.hour} * 3600 + std::int64_t{local.minute} * 60 +
                        local.second;
    thread_local std::int64_t guess = 0;
    std::int64_t offset = common::LocalOffsetAt(wall - guess);
    if (offset != guess) {
        std::int64_t second_look = common::LocalOffsetAt(wall - offset);
        // Two different answers only near a change of offset: take the one that holds there.
        if (second_look != offset)
            offset =
                common::LocalOffsetAt(wall - second_look) == second_look ? second_look : offset;
    }
    guess = offset;
    return common::Time(milliseconds((wall - offset) * 1000 + local.millisecond));
}

}  // namespace database
