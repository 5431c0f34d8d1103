/*
 * Checks the cross-origin policy through real connections to an in-process server, and the
 * normalizing of the configured origin on its own. The app runs the request log, then the policy,
 * then two routes. Each case sends one request and compares status, body and the exact set of CORS
 * headers. Afterwards the log is read back and matched to the cases by position, which works
 * because each request waits for its reply before the next is sent.
 */
#include "httpserver/filters/cors.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpserver/app.h"
#include "httpserver/filters/request_log.h"
#include "log_support.h"

namespace httpserver {
namespace {

using testing::Ask;
using testing::Columns;
using testing::FileSink;
using testing::SplitLines;

// An explicit port is kept, and everything from the first "/" or "?" after the host is cut. A
// value without a scheme is still lowered.
TEST(NormalizeOrigin, LowersSchemeAndHostAndDropsThePath) {
    struct Case {
        std::string_view configured, normalized;
    };
    const Case cases[] = {
        {"https://quarn.example", "https://quarn.example"},
        {"HTTPS://Quarn.EXAMPLE", "https://quarn.example"},
        {"https://Quarn.example:8443", "https://quarn.example:8443"},
        {"https://quarn.example/", "https://quarn.example"},
        {"https://quarn.example/App/?x#y", "https://quarn.example"},
        {"https://quarn.example?x", "https://quarn.example"},
        {"Quarn.Example", "quarn.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(NormalizeOrigin(c.configured), c.normalized);
    }
}

using HeaderMap = std::map<std::string, std::string>;

// Vary and every Access-Control-* header of a reply; a repeated one would show up doubled.
HeaderMap corsHeaders(const testing::RawReply& reply) {
    HeaderMap found;
    for (const auto& [name, value] : reply.headers) {
        if (name == "Vary" || name.starts_with("Access-Control-")) {
            // Since C++17 the right side of += is evaluated before the left, so contains is still
            // false at a name's first occurrence. If found[name] inserted its entry first, even a
            // single value would start with "|". Vary: Origin sent twice gives "Origin|Origin" and
            // fails the comparison.
            found[name] += found.contains(name) ? "|" + value : value;
        }
    }
    return found;
}

TEST(Cors, AnswersEveryOriginCaseAndPreflight) {
    // Declared before app and so destroyed after it: the descriptor stays open for as long as the
    // app may log to it.
    FileSink log;
    App app;
    app.Use(NewRequestLog({log.fd(), STDERR_FILENO}));
    // Written the way an operator might write it; only its normalized form is ever sent.
    app.Use(NewCORS("HTTPS://Quarn.Example/"));
    app.Get("/api/announcements", {[](Context& c) -> asio::awaitable<common::Status> {
                c.SetBody("application/json", "[]");
                co_return common::Ok();
            }});
    app.Patch("/api/users/:id/role", {[](Context& c) -> asio::awaitable<common::Status> {
                  c.SetBody("text/plain", "role of " + std::string(c.Param("id")));
                  co_return common::Ok();
              }});
    // Port 0 lets the system pick a free port, which app.port() reports to the requests below.
    ASSERT_TRUE(app.Start("127.0.0.1:0").ok());

    const std::string kOrigin = "https://quarn.example";
    // Expected even when no origin is allowed, 404 and 405 replies included: the answer depends on
    // Origin, so a cache must keep the variants apart.
    const HeaderMap kVaryOrigin = {{"Vary", "Origin"}};
    const HeaderMap kAllowed = {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", kOrigin}};
    const std::string kPreflightVary =
        "Access-Control-Request-Method, Access-Control-Request-Headers, Origin";
    // A refused preflight still gets 204 with the methods and headers; only the missing
    // Access-Control-Allow-Origin makes the browser refuse. The values are compared as whole
    // strings, so the order within each list counts.
    const HeaderMap kDeniedPreflight = {
        {"Vary", kPreflightVary},
        {"Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,PATCH"},
        {"Access-Control-Allow-Headers", "Origin,Content-Type,Authorization"}};
    HeaderMap allowed_preflight = kDeniedPreflight;
    allowed_preflight["Access-Control-Allow-Origin"] = kOrigin;

    struct Case {
        // Ask pastes headers into the request unchanged, so each header line must bring its own
        // CRLF.
        std::string name, method, target, headers;
        int status;
        std::string body;
        HeaderMap cors;
    };
    // A request's origin is matched without regard to case but is not normalized otherwise, so a
    // trailing slash or ":443" is not allowed. A preflight needs both Origin and
    // Access-Control-Request-Method; lacking either, OPTIONS goes on to the router and gets 405.
    // The policy answers a preflight itself, which is why /api/announcements/5 gives 204 without
    // having a route.
    const std::vector<Case> cases = {
        {"no Origin", "GET", "/api/announcements", "", 200, "[]", kVaryOrigin},
        {"empty Origin", "GET", "/api/announcements", "Origin: \r\n", 200, "[]", kVaryOrigin},
        {"no Origin, no route", "GET", "/nothing", "", 404, "Cannot GET /nothing", kVaryOrigin},
        {"allowed", "GET", "/api/announcements", "Origin: " + kOrigin + "\r\n", 200, "[]",
         kAllowed},
        {"allowed in capitals", "GET", "/api/announcements", "Origin: HTTPS://QUARN.Example\r\n",
         200, "[]", kAllowed},
        {"allowed, no route", "GET", "/nothing", "Origin: " + kOrigin + "\r\n", 404,
         "Cannot GET /nothing", kAllowed},
        {"allowed PATCH", "PATCH", "/api/users/7/role", "Origin: " + kOrigin + "\r\n", 200,
         "role of 7", kAllowed},
        {"other origin", "GET", "/api/announcements", "Origin: https://evil.example\r\n", 200, "[]",
         kVaryOrigin},
        {"trailing slash", "GET", "/api/announcements", "Origin: https://quarn.example/\r\n", 200,
         "[]", kVaryOrigin},
        {"http", "GET", "/api/announcements", "Origin: http://quarn.example\r\n", 200, "[]",
         kVaryOrigin},
        {"explicit port", "GET", "/api/announcements", "Origin: https://quarn.example:443\r\n", 200,
         "[]", kVaryOrigin},
        {"longer host", "GET", "/api/announcements", "Origin: https://quarn.example.evil\r\n", 200,
         "[]", kVaryOrigin},
        {"requested headers echoed",
         "POST",
         "/nothing",
         "Origin: " + kOrigin + "\r\nAccess-Control-Request-Headers: X-Trace, authorization\r\n",
         404,
         "Cannot POST /nothing",
         {{"Vary", "Origin"},
          {"Access-Control-Allow-Origin", kOrigin},
          {"Access-Control-Allow-Headers", "X-Trace, authorization"}}},
        {"requested headers echoed, other origin",
         "GET",
         "/api/announcements",
         "Origin: https://evil.example\r\nAccess-Control-Request-Headers: X-Trace\r\n",
         200,
         "[]",
         {{"Vary", "Origin"}, {"Access-Control-Allow-Headers", "X-Trace"}}},
        {"preflight PUT", "OPTIONS", "/api/announcements/5",
         "Origin: " + kOrigin + "\r\nAccess-Control-Request-Method: PUT\r\n", 204, "",
         allowed_preflight},
        {"preflight PATCH", "OPTIONS", "/api/users/7/role",
         "Origin: HTTPS://quarn.example\r\nAccess-Control-Request-Method: PATCH\r\n"
         "Access-Control-Request-Headers: X-Other\r\n",
         204, "", allowed_preflight},
        {"preflight, other origin", "OPTIONS", "/api/announcements",
         "Origin: https://evil.example\r\nAccess-Control-Request-Method: DELETE\r\n", 204, "",
         kDeniedPreflight},
        {"OPTIONS without requested method", "OPTIONS", "/api/announcements",
         "Origin: " + kOrigin + "\r\n", 405, "Method Not Allowed", kVaryOrigin},
        {"OPTIONS without Origin", "OPTIONS", "/api/announcements",
         "Access-Control-Request-Method: GET\r\n", 405, "Method Not Allowed", kVaryOrigin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<testing::RawReply> reply = Ask(app.port(), c.method, c.target, c.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        EXPECT_EQ(corsHeaders(*reply), c.cors);
        if (c.status == 204) {
            // HTTP forbids Content-Length on a 204 reply, even with the value 0.
            EXPECT_FALSE(reply->Header("Content-Length"));
        }
        if (c.status == 405) {
            // Only GET was registered for this path; HEAD comes with it.
            EXPECT_EQ(reply->Header("Allow"), "GET, HEAD");
        }
    }

    // The log stands in front of the policy, so it records the preflights it answers as well.
    std::vector<std::string> lines = SplitLines(log.Text());
    // One line per request, in the order sent. This has to stop the test on a mismatch, since the
    // loop uses the same index for lines and cases.
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::vector<std::string> columns = Columns(lines[i]);
        ASSERT_EQ(columns.size(), 7u);
        EXPECT_EQ(columns[1], std::to_string(cases[i].status));
        EXPECT_EQ(columns[4], cases[i].method);
    }
}

}  // namespace
}  // namespace httpserver
