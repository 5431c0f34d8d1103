/*
 * Pins down the exact bytes AppendReply writes: the status line, Date, type and length, the other
 * headers in the order given, and Connection: close last. One table pairs a Reply and its two
 * flags with the full text expected, and a single loop runs through it. Whole strings are
 * compared, so a header that moves, doubles or goes missing fails its case.
 */
#include "httpserver/net/reply_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace httpserver {
namespace {

// The date is passed in by the caller, so a fixed one keeps the expected text the same on each
// run.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(ReplyWriter, HeadersComeInTheirOrderAndBodylessStatusesStayBare) {
    struct Case {
        std::string name;
        Reply reply;
        // head leaves out the body but keeps its length; close adds the final Connection header.
        bool head, close;
        std::string wire;
    };
    const std::string date = "Date: " + std::string(kDate) + "\r\n";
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
        // The buffer starts with other text because AppendReply must add behind what is there, not
        // replace it.
        std::string out = "previous;";
        AppendReply(out, c.reply, kDate, c.head, c.close);
        EXPECT_EQ(out, "previous;" + c.wire);
    }
}

}  // namespace
}  // namespace httpserver
