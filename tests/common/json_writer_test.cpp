/*
 * Holds the JSON helpers to the exact bytes they append to a string: escaped text, unsigned
 * numbers, times in the local zone, nested objects and arrays, and objects built from string
 * pairs. Escaping is fixed by a table first, then repeated at many offsets and parsed back with
 * simdjson. Times depend on TZ, which the whole process shares, so the tests that render them run
 * in a fixture that switches the zone and restores it.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace httpserver {
namespace {

using namespace std::string_literals;

std::string jsonString(std::string_view text) {
    std::string out;
    common::AppendJsonString(out, text);
    return out;
}

TEST(JsonString, EscapesExactly) {
    struct Case {
        // A std::string keeps embedded NUL bytes. The row with \0 needs its s suffix too, since a
        // plain literal would end after "a".
        std::string in;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {R"(a"b\c/d)", R"("a\"b\\c/d")"},
        {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"a\0b\x01\x1f\x7f"s, "\"a\\u0000b\\u0001\\u001f\x7f\""},
        {"안녕 😀", "\"안녕 😀\""},
        {"\u2027\u2028\u2029\u202a", "\"\u2027\\u2028\\u2029\u202a\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
        {"a\x80z", R"("a\ufffdz")"},
        {"\xff\xfe", R"("\ufffd\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short at the end
        {"\xe2\x82z", R"("\ufffd\ufffdz")"},                    // cut short mid-text
        {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
        {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},           // U+10FFFF itself
        {"\xe2\x80\xa8\xe2\x80", R"("\u2028\ufffd\ufffd")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(jsonString(c.in), c.want);
    }
    // Long runs of plain text are scanned in blocks, short ones byte by byte: each case, and
    // each ASCII character as its short form renders it, again at every place in and around a
    // block, with plain text on both sides.
    std::vector<Case> placed = cases;
    // The expected text for these 128 characters comes from the function itself, so they show only
    // that position changes nothing. What is correct is settled by the table above.
    for (int c = 0; c < 0x80; ++c) {
        const std::string alone(1, static_cast<char>(c));
        placed.push_back({alone, jsonString(alone)});
    }
    for (const auto& c : placed) {
        // Drops the enclosing quotes so that padding can go inside them. For the empty text, want
        // is two quotes and this yields an empty string.
        const std::string inner = c.want.substr(1, c.want.size() - 2);
        for (std::size_t before = 0; before <= 40; ++before) {
            const std::string left(before, 'x');
            // The padding totals 41 bytes and at least one 'y' follows, so a sequence cut short at
            // the end of its row is tested here with text after it.
            const std::string right(41 - before, 'y');
            SCOPED_TRACE(testing::PrintToString(c.in) + " after " + std::to_string(before));
            // ASSERT ends the test at the first mismatch; 147 cases at 41 offsets could otherwise
            // report thousands.
            ASSERT_EQ(jsonString(left + c.in + right), '"' + left + inner + right + '"');
        }
    }
}

// Any mix of awkward pieces must come back unchanged through a strict JSON parser, with none of
// the characters that must be escaped left raw in the text.
TEST(JsonString, RoundTripsThroughStrictParser) {
    // The pieces are all valid UTF-8. A malformed byte would be written as U+FFFD and could not
    // come back equal.
    const std::vector<std::string> pieces = {"a",    "<",    ">",  "&",      "\"",     "\\", "\n",
                                             "\x01", "\x7f", "한", "\u2028", "\u2029", "😀",  " "};
    // The fixed seed gives the same texts on every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    simdjson::dom::parser parser;
    for (int round = 0; round < 500; ++round) {
        std::string text;
        const int count = static_cast<int>(rng() % 12);
        for (int i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
        const std::string json = jsonString(text);
        SCOPED_TRACE(json);
        std::string_view parsed;
        ASSERT_EQ(parser.parse(json).get(parsed), simdjson::SUCCESS);
        EXPECT_EQ(parsed, text);
        // \x7f is among the pieces but not in this set, because it is written raw.
        EXPECT_EQ(json.find_first_of("<>&\n\x01"), std::string::npos);
        // Searched as a whole sequence, since find_first_of compares single bytes: U+2028 ends in
        // 80 a8, and the emoji also contains an 80.
        EXPECT_EQ(json.find("\u2028"), std::string::npos);
    }
}

TEST(JsonUint, WritesDecimal) {
    for (const auto& [value, want] : std::vector<std::pair<std::uint64_t, std::string>>{
             {0, "0"},
             {7, "7"},
             {1000, "1000"},
             {18446744073709551615ull, "18446744073709551615"}}) {
        // The leading "x" must survive, which shows that the number is appended and does not
        // replace the text.
        std::string out = "x";
        common::AppendJsonUint(out, value);
        EXPECT_EQ(out, "x" + want);
    }
}

// Switches the process's zone for one test and puts the old one back afterwards.
class ZoneTest : public testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because a later setenv may invalidate the pointer from getenv. If
        // TZ is unset, saved_ stays empty and TearDown unsets it again.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_) {
            setenv("TZ", saved_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library keeps its own zone state, so a changed TZ is applied by calling tzset.
        tzset();
    }
    static void useZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    // Returns the rendered time without the "x" placed before it, or nullopt when the time is
    // refused.
    static std::optional<std::string> render(long long ms) {
        std::string out = "x";
        if (!common::AppendJsonTime(out, common::Time(std::chrono::milliseconds(ms)))) {
            EXPECT_EQ(out, "x") << "a failed time must append nothing";
            return std::nullopt;
        }
        return out.substr(1);
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(ZoneTest, RendersRfc3339InLocalZone) {
    struct Case {
        const char* zone;
        long long ms;
        std::optional<std::string> want;
    };
    const long long t = 1709618828120;  // 2024-03-05 06:07:08.120 UTC
    // Trailing zeros of the fraction are dropped: 120 ms gives .12, 100 ms gives .1, and a whole
    // second has no fraction. At -1 ms the seconds must round down to 23:59:59 with 999 ms left;
    // rounding toward zero would give second 0 and a negative rest.
    const std::vector<Case> cases = {
        {"UTC", t, R"("2024-03-05T06:07:08.12Z")"},
        {"UTC", t - 120, R"("2024-03-05T06:07:08Z")"},
        {"UTC", t - 119, R"("2024-03-05T06:07:08.001Z")"},
        {"UTC", t - 20, R"("2024-03-05T06:07:08.1Z")"},
        {"UTC", t + 3, R"("2024-03-05T06:07:08.123Z")"},
        {"Asia/Seoul", t, R"("2024-03-05T15:07:08.12+09:00")"},
        {"Asia/Seoul", 0, R"("1970-01-01T09:00:00+09:00")"},
        {"America/St_Johns", 0, R"("1969-12-31T20:30:00-03:30")"},
        {"UTC", -1, R"("1969-12-31T23:59:59.999Z")"},
        {"UTC", 253402300799999, R"("9999-12-31T23:59:59.999Z")"},
        {"UTC", 253402300800000, std::nullopt},  // year 10000
        {"UTC", -62167219200000, R"("0000-01-01T00:00:00Z")"},
        {"UTC", -62167219200001, std::nullopt},  // year -1
        // The range is checked on the local date: this instant is already 10000 in Seoul.
        {"UTC", 253402268400000, R"("9999-12-31T15:00:00Z")"},
        {"Asia/Seoul", 253402268400000, std::nullopt},
        {"UTC", 9'000'000'000'000'000'000, std::nullopt},
        {"UTC", -9'000'000'000'000'000'000, std::nullopt},
        // Either side of the spring switch, one after the other.
        {"Europe/Berlin", 1711846799000, R"("2024-03-31T01:59:59+01:00")"},
        {"Europe/Berlin", 1711846800000, R"("2024-03-31T03:00:00+02:00")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.ms));
        // Set again for each row, because neighbouring rows change zone and an offset kept from
        // the row before would give wrong text.
        useZone(c.zone);
        EXPECT_EQ(render(c.ms), c.want);
    }
}

TEST_F(ZoneTest, WriterPlacesCommasAndReportsBadTime) {
    useZone("UTC");
    std::string out;
    common::JsonWriter w(out);
    w.BeginArray();
    w.BeginObject().Field("id", std::uint64_t{7}).Field("title", "<t>").EndObject();
    w.BeginObject().Key("at").Time(common::Time(std::chrono::milliseconds(0))).Key("n").Null();
    // An empty array or object still counts as a value, so the comma before "o" must appear.
    w.Key("list").BeginArray().EndArray().Key("o").BeginObject().EndObject().EndObject();
    w.EndArray();
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(out, R"([{"id":7,"title":"\u003ct\u003e"},)"
                   R"({"at":"1970-01-01T00:00:00Z","n":null,"list":[],"o":{}}])");

    std::string bad;
    common::JsonWriter failing(bad);
    // This is the first millisecond of year 10000. The chain runs on to EndObject, and the failure
    // must still show in ok() afterwards.
    failing.BeginObject()
        .Field("createdAt", common::Time(std::chrono::milliseconds(253402300800000)))
        .EndObject();
    EXPECT_FALSE(failing.ok());
}

TEST(JsonStringObject, SortsKeysByBytes) {
    std::string login;
    common::AppendJsonStringObject(login,
                                   {{"username", "kim"}, {"token", "t.k"}, {"role", "admin"}});
    EXPECT_EQ(login, R"({"role":"admin","token":"t.k","username":"kim"})");

    std::string mixed;
    // The order follows byte values: the empty key first, then B (0x42), b (0x62) and é, whose
    // first byte is 0xC3.
    common::AppendJsonStringObject(mixed, {{"é", "3"}, {"b", "2"}, {"B", "1"}, {"", "0"}});
    EXPECT_EQ(mixed, R"({"":"0","B":"1","b":"2","é":"3"})");

    std::string many;
    // Ten keys in reverse order, so none starts in its final place.
    common::AppendJsonStringObject(many, {{"j", ""},
                                          {"i", ""},
                                          {"h", ""},
                                          {"g", ""},
                                          {"f", ""},
                                          {"e", ""},
                                          {"d", ""},
                                          {"c", ""},
                                          {"b", ""},
                                          {"a", ""}});
    EXPECT_EQ(many, R"({"a":"","b":"","c":"","d":"","e":"","f":"","g":"","h":"","i":"","j":""})");

    std::string error;
    common::AppendJsonStringObject(error, {{"error", "인증이 필요합니다"}});
    EXPECT_EQ(error, R"({"error":"인증이 필요합니다"})");
}

}  // namespace
}  // namespace httpserver
