/*
 * Pins down how instants and wall-clock fields convert into each other: rounding nanoseconds to
 * milliseconds, and the mapping between broken-down local time and an instant in both directions.
 * Rounding needs no time zone; the conversion cases share a fixture that sets the process zone
 * first, because their expected values hold only there.
 */
#include "database/mysql_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>

namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

TEST(RoundToMillisecond, HalfwayGoesToTheLaterMillisecond) {
    struct Case {
        std::int64_t ns;
        std::int64_t ms;
    };
    // Ties go towards the future, not away from zero: 500'000 ns becomes 1 but -500'000 ns becomes
    // 0, and -500'001 is the first to fall to -1.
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

class LocalTimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "Asia/Seoul", 1);
        tzset();
    }
};

TEST_F(LocalTimeTest, WallClockOfTheProcessZone) {
    // 12:34:56.789 in Seoul is 03:34:56.789 UTC: the zone is nine hours ahead, without DST.
    std::tm utc{};
    utc.tm_year = 2024 - 1900;
    utc.tm_mon = 4;
    utc.tm_mday = 6;
    utc.tm_hour = 3;
    utc.tm_min = 34;
    utc.tm_sec = 56;
    // timegm reads the fields as UTC whatever TZ says, so the expected instant does not depend on
    // the conversion under test.
    common::Time instant(std::chrono::milliseconds(timegm(&utc) * 1000LL + 789));
    database::LocalTime local{2024, 5, 6, 12, 34, 56, 789};

    EXPECT_EQ(database::FromLocal(local), instant);
    database::LocalTime back = database::ToLocal(instant);
    EXPECT_EQ(std::tie(back.year, back.month, back.day, back.hour, back.minute, back.second,
                       back.millisecond),
              std::tie(local.year, local.month, local.day, local.hour, local.minute, local.second,
                       local.millisecond));
}

TEST_F(LocalTimeTest, ZeroTimeIsTheAllZeroWallClock) {
    database::LocalTime zero = database::ToLocal(common::Time{});
    EXPECT_EQ(std::tie(zero.year, zero.month, zero.day), std::make_tuple(0, 0, 0));
    EXPECT_TRUE(database::IsZero(database::FromLocal(database::LocalTime{})));
}

}  // namespace
