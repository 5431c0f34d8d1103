/*
 * Checks that Unix times are formatted as fixed-width GMT HTTP dates, both directly and through a
 * cache that is refreshed with a time and then read.
 */
#include "httpserver/protocol/http_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace httpserver {
namespace {

TEST(HttpDate, FormatsGmtFixDates) {
    struct Case {
        std::time_t t;
        std::string text;
    };
    // 784111777 is the instant of the example in RFC 9110 5.6.7.
    for (const Case& c : std::vector<Case>{{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
                                           {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                                           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
                                           {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}}) {
        // The year 2000 case is a leap day in a century year; 4102444799 lies beyond a signed
        // 32-bit time.
        HttpDate d = FormatHttpDate(c.t);
        EXPECT_EQ(std::string(d.data(), d.size()), c.text);
    }
    DateCache cache;
    cache.Refresh(784111777);
    HttpDate d = cache.Read();
    EXPECT_EQ(std::string(d.data(), d.size()), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace httpserver
