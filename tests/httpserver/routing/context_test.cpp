/*
 * Checks the state one request carries: header lookup that ignores case, the reply being built,
 * and the identity set on it. The fixture begins a GET with neither a route table nor an error
 * handler, so the tests call the Context directly and no route runs. The last test begins a second
 * request on the same object to show that identity, status, body and headers start afresh.
 */
#include "httpserver/routing/context.h"

#include <gtest/gtest.h>

#include <string>

namespace httpserver {
namespace {

class ContextTest : public ::testing::Test {
protected:
    ContextTest() {
        request.method = "GET";
        request.target = "/x";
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
    ctx.AddVary("Access-Control-Request-Method");
    ctx.AddVary("Origin");
    ctx.AddVary("origin");
    ctx.SetHeader("X-A", "1");
    ctx.SetHeader("x-a", "2");  // replaces, keeps the name as first set
    ctx.AddHeader("X-B", "1");
    ctx.AddHeader("X-B", "2");
    ctx.SetHeader("Content-Type", "application/json");
    ctx.SetHeader("Content-Length", "99");  // the server's to write
    ctx.SetHeader("X-Split", "a\r\nInjected: 1");
    ctx.AddHeader("Bad Name", "v");
    // Vary tokens merge into one entry regardless of case, so the second origin adds nothing.
    // Content-Type is kept outside this list, and the value holding CR LF and the name holding a
    // space are both dropped.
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

TEST_F(ContextTest, SendStatusFillsOnlyAnEmptyBody) {
    ctx.SendStatus(204);
    EXPECT_EQ(ctx.StatusCode(), 204);
    EXPECT_EQ(ctx.reply().body, "No Content");
    ctx.SetBody("application/json", "{}");
    // The body is already {} here, so the status text must not replace it as it filled the empty
    // one above.
    ctx.SendStatus(404);
    EXPECT_EQ(ctx.reply().body, "{}");
}

TEST_F(ContextTest, IdentityAndResetBetweenRequests) {
    EXPECT_EQ(ctx.identity(), nullptr);
    ctx.SetIdentity({.user_id = 7, .username = "kim", .role = "user"});
    ctx.SetIdentity({.user_id = 8, .username = "lee", .role = "admin"});
    ASSERT_NE(ctx.identity(), nullptr);
    EXPECT_EQ(ctx.identity()->user_id, 8u);
    EXPECT_EQ(ctx.identity()->username, "lee");
    EXPECT_EQ(ctx.identity()->role, "admin");
    // Moves the checked fields off their defaults, otherwise a missing reset in Begin would go
    // unnoticed.
    ctx.SetStatus(500);
    ctx.SetBody("text/html", "x");
    ctx.AddVary("Origin");

    ctx.Begin(request, "10.0.0.2", nullptr, nullptr);
    EXPECT_EQ(ctx.identity(), nullptr);
    EXPECT_EQ(ctx.StatusCode(), 200);
    EXPECT_TRUE(ctx.reply().body.empty());
    EXPECT_TRUE(ctx.reply().content_type.empty());
    EXPECT_TRUE(ctx.reply().headers.empty());
}

}  // namespace
}  // namespace httpserver
