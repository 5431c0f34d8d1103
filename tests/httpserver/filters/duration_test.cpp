/*
 * A table of time spans and expected texts pins down what DurationText returns, from zero to both
 * ends of the signed 64-bit nanosecond range. Each row is compared with its own text as the trace,
 * so a failure names the row.
 */
#include "httpserver/filters/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

namespace httpserver {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, CompactForm) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // The magnitude of kMin is one more than kMax, so it cannot be negated in 64 bits; the last
    // two rows differ only in sign and final digit, 807 against 808.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        nanoseconds span;
        std::string_view text;
    };
    // Zero minutes stay once hours are shown, while trailing zeros of a fraction go: 1 h, 1 s and
    // 20 ns give 1h0m1.00000002s.
    const Case cases[] = {
        {nanoseconds(0), "0s"},
        {nanoseconds(1), "1ns"},
        {nanoseconds(999), "999ns"},
        {nanoseconds(1000), "1µs"},
        {nanoseconds(1500), "1.5µs"},
        {nanoseconds(999'999), "999.999µs"},
        {nanoseconds(1'000'000), "1ms"},
        {nanoseconds(1'204'512), "1.204512ms"},
        {nanoseconds(1'000'001), "1.000001ms"},
        {nanoseconds(999'999'999), "999.999999ms"},
        {seconds(1), "1s"},
        {milliseconds(2500), "2.5s"},
        {nanoseconds(1'000'000'001), "1.000000001s"},
        {seconds(59), "59s"},
        {seconds(60), "1m0s"},
        {milliseconds(90'500), "1m30.5s"},
        {minutes(59) + seconds(59), "59m59s"},
        {hours(1), "1h0m0s"},
        {hours(1) + seconds(1) + nanoseconds(20), "1h0m1.00000002s"},
        {hours(100) + minutes(2) + seconds(3), "100h2m3s"},
        {nanoseconds(-1), "-1ns"},
        {milliseconds(-2500), "-2.5s"},
        {nanoseconds(kMax), "2562047h47m16.854775807s"},
        {nanoseconds(kMin), "-2562047h47m16.854775808s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DurationText(c.span), c.text);
    }
    // That text takes 25 bytes: a sign, seven hour digits, nine fraction digits and the rest.
    EXPECT_LE(DurationText(nanoseconds(kMin)).size(), kDurationTextMax);
}

}  // namespace
}  // namespace httpserver
