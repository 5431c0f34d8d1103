/*
 * Checks how a reply is built up and put on the wire. The writer tests hand ready-made Reply
 * values to AppendReply and compare the exact bytes, while the Context tests set status, headers,
 * body and locals through a Context and look at the Reply it gathers. Begin starts each request on
 * a Context and clears what the previous one left, so it comes before any other call. The dates
 * that a reply carries are checked at the end.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "httpserver/context.h"
#include "httpserver/http_date.h"
#include "httpserver/reply_writer.h"

namespace httpserver {
namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(ReplyWriter, HeadersComeInTheirOrderAndBodylessStatusesStayBare) {
    struct Case {
        std::string name;
        Reply reply;
        bool head, close;
        std::string wire;
    };
    const std::string date = "Date: " + std::string(kDate) + "\r\n";
    // Each Reply lists status, content type, other headers and body. A body without a type gets
    // text/plain, but an empty one gets no type at all. 204 and 304 lose both body and
    // Content-Length, whereas a HEAD reply keeps the length of the body it omits: 5 for "[1,2]".
    const std::vector<Case> cases = {
        {"body without a type",
         {200, "", {}, "hi"},
         false,
         false,
         "HTTP/1.1 200 OK\r\n" + date +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nhi"},
        {"type without a body",
         {201, "application/json", {}, ""},
         false,
         false,
         "HTTP/1.1 201 Created\r\n" + date +
             "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n"},
        {"nothing at all",
         {200, "", {}, ""},
         false,
         false,
         "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n"},
        {"other headers after the length, close last",
         {405,
          "text/plain; charset=utf-8",
          {{"Vary", "Origin"}, {"Allow", "GET, HEAD"}},
          "Method Not Allowed"},
         false,
         true,
         "HTTP/1.1 405 Method Not Allowed\r\n" + date +
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\nVary: Origin\r\n"
             "Allow: GET, HEAD\r\nConnection: close\r\n\r\nMethod Not Allowed"},
        {"204 drops its body",
         {204, "", {{"Vary", "Origin"}}, "No Content"},
         false,
         false,
         "HTTP/1.1 204 No Content\r\n" + date + "Vary: Origin\r\n\r\n"},
        {"304 keeps a type that was set",
         {304, "text/html", {}, "x"},
         false,
         false,
         "HTTP/1.1 304 Not Modified\r\n" + date + "Content-Type: text/html\r\n\r\n"},
        {"head announces the length it leaves out",
         {200, "application/json", {}, "[1,2]"},
         true,
         false,
         "HTTP/1.1 200 OK\r\n" + date +
             "Content-Type: application/json\r\nContent-Length: 5\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Text already in the buffer must survive, since AppendReply adds to the end and several
        // replies can share one buffer.
        std::string out = "previous;";
        AppendReply(out, c.reply, kDate, c.head, c.close);
        EXPECT_EQ(out, "previous;" + c.wire);
    }
}

// Gives each test a fresh Context that has already begun a request. The request is declared before
// ctx and so is destroyed after it, which keeps it alive for as long as the Context exists.
class ContextTest : public ::testing::Test {
protected:
    ContextTest() {
        request.method = "GET";
        request.target = "/x";
        // The same name in two spellings with different values shows that lookup ignores case and
        // that the first entry wins.
        request.headers = {{"Origin", "https://a"}, {"ORIGIN", "https://b"}};
        ctx.Begin(request, "10.0.0.1", nullptr, nullptr);
    }
    Request request;
    Context ctx;
};

TEST_F(ContextTest, ReadsTheFirstHeaderOfAName) {
    EXPECT_EQ(ctx.Header("origin"), "https://a");
    EXPECT_EQ(ctx.Header("Authorization"), "");
    EXPECT_EQ(ctx.Ip(), "10.0.0.1");
}

TEST_F(ContextTest, ResponseHeaders) {
    // Three calls leave one Vary header with two names, because "origin" is already listed in
    // another case.
    ctx.AddVary("Access-Control-Request-Method");
    ctx.AddVary("Origin");
    ctx.AddVary("origin");
    ctx.SetHeader("X-A", "1");
    ctx.SetHeader("x-a", "2");  // replaces, keeps the name as first set
    ctx.AddHeader("X-B", "1");
    ctx.AddHeader("X-B", "2");
    // The type is stored in its own field of the reply and not in the header list, yet
    // ResponseHeader still finds it.
    ctx.SetHeader("Content-Type", "application/json");
    ctx.SetHeader("Content-Length", "99");  // the server's to write
    // A line break in a value could start a header of its own, so the whole header is dropped, as
    // is the one below whose name has a blank in it.
    ctx.SetHeader("X-Split", "a\r\nInjected: 1");
    ctx.AddHeader("Bad Name", "v");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Vary", "Access-Control-Request-Method, Origin"},
        {"X-A", "2"},
        {"X-B", "1"},
        {"X-B", "2"}};
    EXPECT_EQ(ctx.reply().headers, expected);
    EXPECT_EQ(ctx.ResponseHeader("vary"), "Access-Control-Request-Method, Origin");
    EXPECT_EQ(ctx.ResponseHeader("content-type"), "application/json");
    EXPECT_EQ(ctx.reply().content_type, "application/json");
}

// An empty body is filled with the reason phrase even for 204; AppendReply is what leaves it off
// the wire. A body set earlier stays, so a handler can choose its own error content.
TEST_F(ContextTest, SendStatusFillsOnlyAnEmptyBody) {
    ctx.SendStatus(204);
    EXPECT_EQ(ctx.StatusCode(), 204);
    EXPECT_EQ(ctx.reply().body, "No Content");
    ctx.SetBody("application/json", "{}");
    ctx.SendStatus(404);
    EXPECT_EQ(ctx.reply().body, "{}");
}

TEST_F(ContextTest, LocalsAndResetBetweenRequests) {
    ctx.SetLocal("userID", 7u);
    ctx.SetLocal("role", std::string("admin"));
    // Setting a name again replaces its value, so the lookup below gives 8 and not 7.
    ctx.SetLocal("userID", 8u);
    // LocalAs returns a pointer, null for a missing name or another type, so it has to be checked
    // before it is dereferenced. The type must match exactly: the unsigned value isn't found as
    // int.
    ASSERT_NE(ctx.LocalAs<unsigned>("userID"), nullptr);
    EXPECT_EQ(*ctx.LocalAs<unsigned>("userID"), 8u);
    EXPECT_EQ(*ctx.LocalAs<std::string>("role"), "admin");
    EXPECT_EQ(ctx.LocalAs<int>("userID"), nullptr);  // wrong type
    EXPECT_EQ(ctx.Local("username"), nullptr);
    ctx.SetStatus(500);
    ctx.SetBody("text/html", "x");
    ctx.AddVary("Origin");

    // No separate reset is called: Begin on the used Context must itself drop the locals and bring
    // the reply back to status 200 with no body, type or headers.
    ctx.Begin(request, "10.0.0.2", nullptr, nullptr);
    EXPECT_EQ(ctx.Local("role"), nullptr);
    EXPECT_EQ(ctx.StatusCode(), 200);
    EXPECT_TRUE(ctx.reply().body.empty());
    EXPECT_TRUE(ctx.reply().content_type.empty());
    EXPECT_TRUE(ctx.reply().headers.empty());
}

TEST(HttpDate, FormatsGmtFixDates) {
    struct Case {
        std::time_t t;
        std::string text;
    };
    // 784111777 is the instant of the example in RFC 7231 7.1.1.1.
    for (const Case& c : std::vector<Case>{{784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
                                           {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
                                           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
                                           {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}}) {
        HttpDate d = FormatHttpDate(c.t);
        // Building the string from data and size compares the length too, so a stray terminator or
        // padding would fail.
        EXPECT_EQ(std::string(d.data(), d.size()), c.text);
    }
    DateCache cache;
    // Read returns the date of the last Refresh, so a Refresh has to come first.
    cache.Refresh(784111777);
    HttpDate d = cache.Read();
    EXPECT_EQ(std::string(d.data(), d.size()), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace httpserver
