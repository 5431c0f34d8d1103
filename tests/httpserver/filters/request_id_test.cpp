/*
 * Checks which incoming request ids are kept or replaced, and which traceparent headers yield a
 * trace id. Both functions take a header's text and return a string, so the tables need no server.
 */
#include "httpserver/filters/request_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace httpserver {
namespace {

TEST(RequestId, KeepsAShortSafeIdAndMakesOneOtherwise) {
    struct Case {
        std::string incoming;
        bool kept;
    };
    const Case cases[] = {
        {"abc-123", true},
        {"f47ac10b-58cc-4372-a567-0e02b2c3d479", true},
        {"proxy:1.2_3", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"two words", false},
        {"line\r\nX-Forged: 1", false},
        {"quote\"", false},
        {"caf\xc3\xa9", false},
    };
    // regex_match must cover the whole id, so a made one is exactly 32 lower-case hex digits.
    const std::regex made("[0-9a-f]{32}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.incoming);
        std::string id = RequestIdFor(c.incoming);
        if (c.kept) {
            EXPECT_EQ(id, c.incoming);
        } else {
            EXPECT_TRUE(std::regex_match(id, made)) << id;
        }
    }
    std::set<std::string> ids;
    // The set drops duplicates, so one repeated id among the 1000 would leave its size at 999.
    for (int i = 0; i < 1000; ++i) ids.insert(RequestIdFor(""));
    EXPECT_EQ(ids.size(), 1000u);
}

// A refused header gives "", never a partial id. Hex digits must be lower case, version ff is
// refused, and so is a trace or parent id of zeros only. The flags need two digits, so an ending
// of "-0" fails.
TEST(RequestId, TraceIdOfAW3CTraceparent) {
    const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    struct Case {
        std::string header;
        std::string trace_id;
    };
    const Case cases[] = {
        {"00-" + trace + "-00f067aa0ba902b7-01", trace},
        {"00-" + trace + "-00f067aa0ba902b7-00", trace},
        // A later version may add fields behind a dash; version 00 may not.
        {"01-" + trace + "-00f067aa0ba902b7-01-extra", trace},
        {"00-" + trace + "-00f067aa0ba902b7-01-extra", ""},
        {"01-" + trace + "-00f067aa0ba902b7-01x", ""},
        {"ff-" + trace + "-00f067aa0ba902b7-01", ""},
        {"00-" + std::string(32, '0') + "-00f067aa0ba902b7-01", ""},
        {"00-" + trace + "-0000000000000000-01", ""},
        {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", ""},
        {"00-" + trace + "_00f067aa0ba902b7-01", ""},
        {"00-" + trace + "-00f067aa0ba902b7-0", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(TraceIdOf(c.header), c.trace_id);
    }
}

}  // namespace
}  // namespace httpserver
