/*
 * Checks the RESP decoder, the buffered reader and the command encoder against literal wire bytes.
 * One table of well-formed replies drives two tests: the first decodes an entry with another reply
 * behind it, the second cuts the same entry short and expects the parser to ask for more. Decoded
 * trees are flattened to text by describe, so a mismatch in type, content or nesting shows up as a
 * plain string difference. Malformed input has its own table, where the invalid status must come
 * with a reason.
 */
#include "database/resp/resp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace database {
namespace {

// A compact, unambiguous picture of a decoded reply, so that expectations read as one line.
std::string describe(const RespValue& r) {
    // Elements go back through describe, which is how nested replies end up inside the brackets. A
    // map is a flat list of alternating keys and values, so a map announced with a count of 2
    // prints four elements.
    auto list = [&](const char* name) {
        std::string out = std::string(name) + "[";
        for (std::size_t i = 0; i < r.elements.size(); ++i) {
            if (i > 0) out += ',';
            out += describe(r.elements[i]);
        }
        return out + "]";
    };
    char number[64];
    switch (r.type) {
        case RespType::kSimpleString:
            return "simple(" + r.str + ")";
        case RespType::kError:
            return "error(" + r.str + ")";
        case RespType::kInteger:
            return "int(" + std::to_string(r.integer) + ")";
        case RespType::kBulkString:
            return "bulk(" + r.str + ")";
        case RespType::kNull:
            return "null";
        case RespType::kArray:
            return list("array");
        case RespType::kMap:
            return list("map");
        case RespType::kSet:
            return list("set");
        case RespType::kPush:
            return list("push");
        case RespType::kDouble:
            // %g keeps six significant digits and drops trailing zeros, so 1e3 becomes 1000;
            // expected strings have to use that form.
            std::snprintf(number, sizeof number, "%g", r.number);
            return std::string("double(") + number + ")";
        case RespType::kBoolean:
            // A boolean travels in the integer field, so #t prints as bool(1) and #f as bool(0).
            return "bool(" + std::to_string(r.integer) + ")";
        case RespType::kBigNumber:
            return "big(" + r.str + ")";
        case RespType::kVerbatim:
            return "verbatim(" + r.str + ")";
    }
    return "?";
}

// raw must hold exactly one complete reply, because the tests compare its size with the bytes
// consumed and expect shorter prefixes to be incomplete.
struct Good {
    std::string raw;
    std::string want;
};

const std::vector<Good>& goodReplies() {
    // The bulk string with a zero byte needs its explicit length, or the literal would end at that
    // byte: 4 header bytes, 7 of payload and 2 of line end make 13. Attributes, introduced by |,
    // are consumed but leave no trace in the result, nor do they count as elements: an array of 2
    // with an attribute ahead of its first element still yields int(1) and int(2).
    static const std::vector<Good> cases = {
        {"+OK\r\n", "simple(OK)"},
        {"-ERR unknown command 'x'\r\n", "error(ERR unknown command 'x')"},
        {":-42\r\n", "int(-42)"},
        {":9223372036854775807\r\n", "int(9223372036854775807)"},
        {"$5\r\nhello\r\n", "bulk(hello)"},
        {"$0\r\n\r\n", "bulk()"},
        {std::string("$7\r\na\r\nb\0c\r\r\n", 13), std::string("bulk(a\r\nb\0c\r)", 13)},
        {"$-1\r\n", "null"},
        {"*-1\r\n", "null"},
        {"_\r\n", "null"},
        {"*0\r\n", "array[]"},
        {"*3\r\n$3\r\nfoo\r\n:1\r\n*1\r\n+x\r\n", "array[bulk(foo),int(1),array[simple(x)]]"},
        {"%2\r\n+a\r\n:1\r\n$1\r\nb\r\n#t\r\n", "map[simple(a),int(1),bulk(b),bool(1)]"},
        {"~2\r\n+x\r\n,2.5\r\n", "set[simple(x),double(2.5)]"},
        {">2\r\n+invalidate\r\n_\r\n", "push[simple(invalidate),null]"},
        {"|1\r\n+ttl\r\n:3\r\n$2\r\nhi\r\n", "bulk(hi)"},
        {"*2\r\n|1\r\n+a\r\n+b\r\n:1\r\n:2\r\n", "array[int(1),int(2)]"},
        {",3.25\r\n", "double(3.25)"},
        {",-inf\r\n", "double(-inf)"},
        {",inf\r\n", "double(inf)"},
        {",nan\r\n", "double(nan)"},
        {",1e3\r\n", "double(1000)"},
        {"#f\r\n", "bool(0)"},
        {"(-3492890328409238509324850943850943825024385\r\n",
         "big(-3492890328409238509324850943850943825024385)"},
        {"=15\r\ntxt:Some string\r\n", "verbatim(Some string)"},
        {"!21\r\nSYNTAX invalid syntax\r\n", "error(SYNTAX invalid syntax)"},
        {"%1\r\n$6\r\nserver\r\n%1\r\n$7\r\nmodules\r\n*0\r\n",
         "map[bulk(server),map[bulk(modules),array[]]]"},
    };
    return cases;
}

TEST(RespParser, DecodesEveryReplyTypeAndStopsAtItsEnd) {
    for (const auto& c : goodReplies()) {
        SCOPED_TRACE(c.raw);
        // A following reply must be left untouched, or the stream would fall out of step.
        std::string stream = c.raw + "+NEXT\r\n";
        RespValue reply;
        ParseResult first = ParseReply(stream, reply);
        // This has to stop the test on failure, since consumed is used below as the offset of the
        // next reply.
        ASSERT_EQ(first.status, ParseStatus::kDone) << first.problem;
        EXPECT_EQ(first.consumed, c.raw.size());
        EXPECT_EQ(describe(reply), c.want);
        // Decoding into the same object also shows that the type and text of the earlier reply are
        // replaced.
        ParseResult next = ParseReply(std::string_view(stream).substr(first.consumed), reply);
        ASSERT_EQ(next.status, ParseStatus::kDone);
        EXPECT_EQ(describe(reply), "simple(NEXT)");
    }
}

TEST(RespParser, WaitsForTheRestAtEveryByteBoundary) {
    for (const auto& c : goodReplies()) {
        SCOPED_TRACE(c.raw);
        // The full length is left out because it would complete the reply. For +OK and its line
        // end the cuts run from 0 to 4 bytes, so both empty input and a lone trailing CR must
        // count as incomplete.
        for (std::size_t cut = 0; cut < c.raw.size(); ++cut) {
            RespValue reply;
            ParseResult r = ParseReply(std::string_view(c.raw).substr(0, cut), reply);
            EXPECT_EQ(r.status, ParseStatus::kIncomplete) << "cut at " << cut;
        }
    }
}

TEST(RespParser, RejectsGarbage) {
    std::string deep;
    // Two hundred arrays of one element around an integer are well formed, so only a limit on
    // nesting can refuse them.
    for (int i = 0; i < 200; ++i) deep += "*1\r\n";
    deep += ":1\r\n";
    // Several entries must be refused although more bytes could still follow: the huge bulk length
    // before its payload arrives, and the 70000-byte line that has no end. The integer is one
    // above the largest signed 64-bit value.
    const std::vector<std::string> cases = {
        "HTTP/1.1 400 Bad Request\r\n",
        "+OK\rX",
        ":12a\r\n",
        ":\r\n",
        ":9223372036854775808\r\n",
        "$-2\r\n",
        "$3\r\nabcd\r\n",
        "$?\r\n;4\r\nHell\r\n;0\r\n",
        "$999999999999\r\n",
        "*x\r\n",
        "%-1\r\n",
        "~-1\r\n",
        "#x\r\n",
        "_x\r\n",
        ",abc\r\n",
        "(12a\r\n",
        "=3\r\ntxt\r\n",
        "*2\r\n+a\r\n\x01\r\n",
        "+" + std::string(70000, 'a'),
        deep,
    };
    for (const auto& raw : cases) {
        SCOPED_TRACE(raw.substr(0, 40));
        RespValue reply;
        ParseResult r = ParseReply(raw, reply);
        EXPECT_EQ(r.status, ParseStatus::kInvalid);
        EXPECT_FALSE(r.problem.empty());
    }
}

TEST(RespReader, HandsOutWholeRepliesHoweverTheBytesArrive) {
    // A push first, then replies around and far beyond the size of the first buffer.
    const std::string big(40000, 'z');
    const std::string stream = ">2\r\n+invalidate\r\n_\r\n+OK\r\n$" + std::to_string(big.size()) +
                               "\r\n" + big + "\r\n:7\r\n" + ">1\r\n+late\r\n";
    const std::vector<std::string> want = {"simple(OK)", "bulk(" + big + ")", "int(7)"};
    // One byte at a time splits at all possible places, while the whole stream as chunk size is
    // limited only by the space the reader offers.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
        SCOPED_TRACE(chunk);
        RespReader reader;
        std::vector<std::string> got;
        std::size_t fed = 0;
        // Next is drained before more bytes are added, and the loop ends only when it has nothing
        // left after the last byte. The two pushes are absent from the expected list, so the
        // reader has to swallow them, including the one at the end.
        for (;;) {
            RespValue reply;
            ParseResult r = reader.Next(reply);
            ASSERT_NE(r.status, ParseStatus::kInvalid) << r.problem;
            if (r.status == ParseStatus::kDone) {
                got.push_back(describe(reply));
                continue;
            }
            if (fed == stream.size()) break;
            std::span<char> space = reader.Space();
            // With no room, n would be 0 and the loop would never advance.
            ASSERT_FALSE(space.empty());
            std::size_t n = std::min({chunk, space.size(), stream.size() - fed});
            std::copy_n(stream.data() + fed, n, space.data());
            reader.Commit(n);
            fed += n;
        }
        // Comparing inside EXPECT_TRUE keeps a failure from printing the 40000-byte string.
        EXPECT_TRUE(got == want) << got.size() << " replies";
    }
    // A new reader must also pass on the parser's refusal together with its reason.
    RespReader reader;
    std::span<char> space = reader.Space();
    const std::string garbage = "HTTP/1.1 400\r\n";
    std::copy(garbage.begin(), garbage.end(), space.data());
    reader.Commit(garbage.size());
    RespValue reply;
    ParseResult r = reader.Next(reply);
    EXPECT_EQ(r.status, ParseStatus::kInvalid);
    EXPECT_FALSE(r.problem.empty());
}

TEST(RespEncoder, WritesArraysOfBulkStrings) {
    struct Case {
        std::vector<std::string_view> args;
        std::string want;
    };
    // Lengths count raw bytes, so an argument with a line break inside is sent unescaped with
    // length 4, and an empty one still takes its own $0 entry.
    const std::vector<Case> cases = {
        {{"ping"}, "*1\r\n$4\r\nping\r\n"},
        {{"set", "session:7", "a b", "ex", "86400"},
         "*5\r\n$3\r\nset\r\n$9\r\nsession:7\r\n$3\r\na b\r\n$2\r\nex\r\n$5\r\n86400\r\n"},
        {{"set", "k", "", "x\r\ny"}, "*4\r\n$3\r\nset\r\n$1\r\nk\r\n$0\r\n\r\n$4\r\nx\r\ny\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // Existing content must survive, as the encoder appends to the buffer instead of replacing
        // it.
        std::string out = "prefix";
        AppendCommand(out, c.args);
        EXPECT_EQ(out, "prefix" + c.want);
    }
}

}  // namespace
}  // namespace database
