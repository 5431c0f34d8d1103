// The guards in front of a route, against the test run's redis-server, with a clock the test
// sets: expiry is checked at the moment a case names, never at the wall clock's.
#include "middleware/guards.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/redis/rdb.h"
#include "database/redis/redis_options.h"
#include "httpserver/routing/router.h"
#include "middleware/session_key.h"
#include "support/await_now.h"
#include "support/process.h"
#include "support/services.h"
#include "token/token.h"

namespace middleware {
namespace {

using httpserver::Context;
using httpserver::Method;
using httpserver::RequestFn;
using std::chrono::milliseconds;

constexpr std::string_view kSecret = "guards-test-secret";
const std::string kNoSession = R"({"error":"만료되었거나 로그아웃된 세션입니다"})";
const std::string kInvalid = R"({"error":"유효하지 않은 토큰입니다"})";
const std::string kNotAdmin = R"({"error":"관리자 권한이 필요합니다"})";

// Tokens are issued long before the wall clock's now, so a guard that read the wall clock
// instead of its own would refuse every one of them as expired.
const common::Time kIssued{milliseconds(1'000'000'000'000)};  // 2001-09-09 01:46:40 UTC

// Account ids of this process only, so that parallel runs never share a session.
std::uint64_t ownId(int n) { return 1'000'000'000ull * static_cast<unsigned>(n) + ::getpid(); }

database::RedisOptions sharedServer() {
    database::RedisOptions options;
    options.addr = testsupport::ServicesEnv().at("REDIS_ADDR");
    return options;
}

struct Outcome {
    int status;
    std::string body;
};

class GuardsTest : public ::testing::Test {
protected:
    GuardsTest() : sessions_(loops_, sharedServer()) {
        RequestFn auth = NewAuth(std::string(kSecret), sessions_, [this] { return now_; });
        table_.Add(Method::kGet, "/who", {auth, showIdentity()});
        table_.Add(Method::kGet, "/admin", {auth, AdminOnly, showIdentity()});
        table_.Add(Method::kGet, "/admin-alone", {AdminOnly, showIdentity()});
    }

    // What follows the guards: the identity it was left, as "id name role".
    static RequestFn showIdentity() {
        return [](Context& c) -> asio::awaitable<common::Status> {
            const httpserver::Identity* who = c.identity();
            if (who == nullptr) co_return common::MakeError("no identity");
            c.SetBody("text/plain",
                      std::to_string(who->user_id) + " " + who->username + " " + who->role);
            co_return common::Ok();
        };
    }

    // A token for the account, issued at the clock's now for one hour, stored as its live session.
    std::string login(std::uint64_t id, std::string_view name, std::string_view role) {
        auto token = token::IssueToken(
            token::NewClaims(id, std::string(name), std::string(role), 1, now_), kSecret);
        if (!token.ok()) {
            ADD_FAILURE() << token.error().message;
            return "";
        }
        EXPECT_TRUE(store([&](database::RedisClient& c) {
                        return c.Set(SessionKey(id), *token, std::chrono::seconds(60));
                    }).ok());
        return *token;
    }

    // A command of the test's own on the sessions, through the guard's client.
    template <class Op>
    common::Status store(Op op) {
        common::Status st = common::Ok();
        testsupport::AwaitOn(loop_, [&]() -> asio::awaitable<void> {
            database::RedisClient* client = co_await sessions_.Client();
            if (auto done = co_await op(*client); !done.ok()) st = done.error();
        }());
        return st;
    }

    Outcome Run(const httpserver::RouteTable& table,
                std::string_view path,
                const std::optional<std::string>& token) {
        // The request holds views only; the header value lives here until the reply is made.
        const std::string authorization = "Bearer " + token.value_or("");
        httpserver::Request request;
        request.method = "GET";
        request.target = path;
        if (token) request.headers.push_back({"Authorization", authorization});
        ctx_.Begin(request, "127.0.0.1", &table, nullptr);
        testsupport::AwaitOn(loop_, httpserver::RunRequest(ctx_));
        return {ctx_.reply().status, ctx_.reply().body};
    }
    Outcome Run(std::string_view path, const std::optional<std::string>& token) {
        return Run(table_, path, token);
    }

    asio::io_context loop_;
    asio::io_context* const loops_[1] = {&loop_};
    database::RDB sessions_;  // the guard's, and the test's hand on the sessions
    common::Time now_ = kIssued;
    httpserver::RouteTable table_;
    Context ctx_;
};

TEST_F(GuardsTest, ExpiryIsCheckedAtTheInjectedClock) {
    const std::uint64_t id = ownId(1);
    const std::string token = login(id, "kim", "user");
    const std::string admitted = std::to_string(id) + " kim user";
    struct Case {
        milliseconds after_issue;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {milliseconds(0), 200, admitted},
        {milliseconds(3'599'999), 200, admitted},  // still within the last second
        {milliseconds(3'600'000), 401, kInvalid},  // the expiry second itself is too late
        {milliseconds(86'400'000), 401, kInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after_issue.count());
        now_ = kIssued + c.after_issue;
        Outcome got = Run("/who", token);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
    }
}

TEST_F(GuardsTest, OnlyTheLiveSessionIsAdmitted) {
    const std::uint64_t id = ownId(2);
    const std::string first = login(id, "lee", "user");
    EXPECT_EQ(Run("/who", first).status, 200);

    now_ += std::chrono::seconds(1);  // a later login signs different bytes
    const std::string second = login(id, "lee", "user");
    ASSERT_NE(first, second);
    Outcome replaced = Run("/who", first);
    EXPECT_EQ(replaced.status, 401);
    EXPECT_EQ(replaced.body, kNoSession);
    EXPECT_EQ(Run("/who", second).status, 200);

    ASSERT_TRUE(store([&](database::RedisClient& c) { return c.Del(SessionKey(id)); }).ok());
    Outcome removed = Run("/who", second);
    EXPECT_EQ(removed.status, 401);
    EXPECT_EQ(removed.body, kNoSession);
}

// Without the store there is no telling a live token from a revoked one.
TEST_F(GuardsTest, AnUnreachableSessionStoreAdmitsNobody) {
    const std::string token = login(ownId(3), "park", "admin");
    database::RedisOptions gone;
    gone.addr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    gone.connect_timeout = milliseconds(500);
    gone.max_retries = 0;
    database::RDB unreachable(loops_, gone);
    httpserver::RouteTable table;
    table.Add(
        Method::kGet, "/who",
        {NewAuth(std::string(kSecret), unreachable, [this] { return now_; }), showIdentity()});
    Outcome got = Run(table, "/who", token);
    EXPECT_EQ(got.status, 401);
    EXPECT_EQ(got.body, kNoSession);
}

TEST_F(GuardsTest, AdminOnlyReadsTheIdentityThatAuthLeft) {
    const std::uint64_t user = ownId(4), admin = ownId(5);
    const std::string user_token = login(user, "choi", "user");
    const std::string admin_token = login(admin, "root", "admin");
    struct Case {
        std::string path;
        std::optional<std::string> token;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/admin", admin_token, 200, std::to_string(admin) + " root admin"},
        // The admin's identity from the request before must not carry over to these.
        {"/admin-alone", std::nullopt, 403, kNotAdmin},
        {"/admin-alone", admin_token, 403, kNotAdmin},
        {"/admin", user_token, 403, kNotAdmin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.token.value_or("-"));
        Outcome got = Run(c.path, c.token);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
    }
}

}  // namespace
}  // namespace middleware
