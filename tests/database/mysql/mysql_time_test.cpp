#include "database/mysql/mysql_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <tuple>

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

TEST(RoundToMillisecond, HalfwayGoesToTheLaterMillisecond) {
    struct Case {
        std::int64_t ns;
        std::int64_t ms;
    };
    // A half rounds towards the later instant, not away from zero, which only negative values can
    // tell apart: -500'000 ns is -0.5 ms and gives 0, while -500'001 gives -1. In the last row
    // 789.5 ms becomes 790.
    for (const Case& c : std::initializer_list<Case>{
             {0, 0},
             {499'999, 0},
             {500'000, 1},
             {1'499'999, 1},
             {1'500'000, 2},
             {-499'999, 0},
             {-500'000, 0},
             {-500'001, -1},
             {1'715'000'096'789'500'000, 1'715'000'096'790},
         }) {
        SCOPED_TRACE(c.ns);
        auto t = database::RoundToMillisecond(system_clock::time_point(nanoseconds(c.ns)));
        EXPECT_EQ(t.time_since_epoch().count(), c.ms);
    }
}

void useZone(const char* zone) {
    // Changing the variable alone is not enough, as the C library may keep using the zone it has
    // already loaded until tzset is called.
    setenv("TZ", zone, 1);
    tzset();
}

class LocalTimeTest : public ::testing::Test {
protected:
    // The zone outlives the test, and the database fixture sets Asia/Seoul only once per suite, so
    // it is restored here.
    void TearDown() override { useZone("Asia/Seoul"); }
};

TEST_F(LocalTimeTest, WallClockOfTheProcessZoneBothWays) {
    struct Case {
        const char* zone;
        database::LocalTime local;
        int utc_hour;  // the same day, minutes and seconds in UTC
    };
    // In Seoul, nine hours ahead of UTC, 12:34 is 03:34 UTC. New York is four hours behind in July
    // and five in January, so noon gives 16 and 17. The two Berlin rows are one millisecond apart
    // although the clock jumps from 1:59 to 3:00.
    for (const Case& c : std::initializer_list<Case>{
             {"Asia/Seoul", {2024, 5, 6, 12, 34, 56, 789}, 3},
             {"America/New_York", {2024, 7, 1, 12, 0, 0, 0}, 16},   // daylight saving time
             {"America/New_York", {2024, 1, 15, 12, 0, 0, 5}, 17},  // standard time
             {"Europe/Berlin", {2024, 3, 31, 1, 59, 59, 999}, 0},   // just before the switch
             {"Europe/Berlin", {2024, 3, 31, 3, 0, 0, 0}, 1},       // just after it
             {"UTC", {2024, 2, 29, 23, 59, 59, 1}, 23},
         }) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.local.hour));
        useZone(c.zone);
        // The expected instant is built with timegm, which ignores TZ, so it does not rest on the
        // conversion under test. tm counts years from 1900 and months from 0.
        std::tm utc{};
        utc.tm_year = c.local.year - 1900;
        utc.tm_mon = c.local.month - 1;
        utc.tm_mday = c.local.day;
        utc.tm_hour = c.utc_hour;
        utc.tm_min = c.local.minute;
        utc.tm_sec = c.local.second;
        common::Time instant(
            std::chrono::milliseconds(timegm(&utc) * 1000LL + c.local.millisecond));

        EXPECT_EQ(database::FromLocal(c.local), instant);
        database::LocalTime back = database::ToLocal(instant);
        EXPECT_EQ(std::tie(back.year, back.month, back.day, back.hour, back.minute, back.second,
                           back.millisecond),
                  std::tie(c.local.year, c.local.month, c.local.day, c.local.hour, c.local.minute,
                           c.local.second, c.local.millisecond));
    }
}

// The default time maps to year, month and day 0, whatever the zone, instead of being shifted like
// a real instant, and the zero fields map back to a zero time.
TEST_F(LocalTimeTest, ZeroTimeIsTheAllZeroWallClock) {
    database::LocalTime zero = database::ToLocal(common::Time{});
    EXPECT_EQ(std::tie(zero.year, zero.month, zero.day), std::make_tuple(0, 0, 0));
    EXPECT_TRUE(database::IsZero(database::FromLocal(database::LocalTime{})));
}

// Conversions remember offsets between calls: every few seconds across both of a year's switches
// still read as the C library reads them, and a zone set later with the same standard offset is
// not taken for the one before.
TEST_F(LocalTimeTest, InstantsAcrossASwitchAndAfterAZoneChangeReadAsTheZoneSays) {
    auto asTm = [](std::int64_t secs) {
        std::time_t tt = static_cast<std::time_t>(secs);
        std::tm tm{};
        localtime_r(&tt, &tm);
        return std::make_tuple(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                               tm.tm_sec);
    };
    auto local = [](std::int64_t secs) {
        database::LocalTime l = database::ToLocal(common::Time(std::chrono::seconds(secs)));
        return std::make_tuple(l.year, l.month, l.day, l.hour, l.minute, l.second);
    };
    useZone("Europe/Berlin");
    // 2024-03-31 and 2024-10-27, 01:00 UTC: the clocks go forward, then back.
    for (std::int64_t change : {1711846800LL, 1729990800LL}) {
        for (std::int64_t s = change - 1800; s <= change + 1800; s += 7) {
            SCOPED_TRACE(s);
            ASSERT_EQ(local(s), asTm(s));
            database::LocalTime l = database::ToLocal(common::Time(std::chrono::seconds(s)));
            // The hour the clocks go back comes twice; either reading names the same wall clock.
            EXPECT_EQ(asTm(database::FromLocal(l).time_since_epoch().count() / 1000), local(s));
        }
    }
    // 1972-01-07: Monrovia went from 44 minutes 30 seconds behind UTC to UTC, in the middle of a
    // quarter hour.
    useZone("Africa/Monrovia");
    for (std::int64_t s = 63593070 - 900; s <= 63593070 + 900; ++s) {
        SCOPED_TRACE(s);
        ASSERT_EQ(local(s), asTm(s));
    }
    useZone("Europe/Berlin");
    const std::int64_t july = 1719828000;  // 2024-07-01 10:00 UTC: 12:00 in Berlin
    EXPECT_EQ(std::get<3>(local(july)), 12);
    useZone("Africa/Lagos");  // one hour ahead of UTC all year, as Berlin is in winter
    EXPECT_EQ(std::get<3>(local(july)), 11);
    EXPECT_EQ(database::FromLocal({2024, 7, 1, 11, 0, 0, 0}).time_since_epoch().count(),
              july * 1000);
}

}  // namespace
