/*
 * Sends requests through a route table and checks which functions ran, in which order, and what
 * reply came out. The RouterTest fixture builds one table of stub functions that append their
 * names to a shared trace; Run clears the trace, fills the shared request, begins the shared
 * context and drives RunRequest to its end before returning. The remaining tests need no trace:
 * they build a small table of their own for errors, or call the path and matching helpers
 * directly.
 */
#include "httpserver/routing/router.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "httpserver/routing/route_group.h"
#include "support/await_now.h"

namespace httpserver {
namespace {

// The application's route table in shape: two filters on "/", then the /api groups, with stub
// request functions that leave their names behind so a test sees which ones ran.
class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        // The groups are locals of this constructor and only fill the table, which is a member and
        // outlives them.
        RouteGroup app(table);
        // Order of entry is order of running, so log encloses cors and sees what cors returns.
        app.Use(filter("log", true));
        app.Use(filter("cors", false));
        RouteGroup api = app.Group("/api");
        RouteGroup auth = api.Group("/auth");
        auth.Post("/register", {answer("Register")});
        auth.Post("/login", {answer("Login")});
        auth.Post("/logout", {guard("Auth"), answer("Logout")});
        // Guards given to the group sit on the prefix itself and run for anything below it. The
        // announcements group instead lists its guards per route, which is why a wrong method
        // there gives 405 and here 401 without the admin header.
        RouteGroup users = api.Group("/users", {guard("Auth"), guard("AdminOnly")});
        users.Get("/", {answer("GetAllUsers")});
        users.Patch("/:id/role", {answer("UpdateRole")});
        users.Delete("/:id", {answer("DeleteUser")});
        RouteGroup news = api.Group("/announcements");
        news.Get("/", {answer("GetAll")});
        news.Post("/", {guard("Auth"), guard("AdminOnly"), answer("Create")});
        news.Put("/:id", {guard("Auth"), guard("AdminOnly"), answer("Update")});
        news.Delete("/:id", {guard("Auth"), guard("AdminOnly"), answer("Delete")});
        RouteGroup download = api.Group("/download");
        download.Get("/info", {answer("GetInfo")});
        download.Put("/info", {guard("Auth"), guard("AdminOnly"), answer("Upsert")});
    }

    // Like the request log: passes on, then has an error answered at once.
    RequestFn filter(std::string name, bool answers_errors) {
        return [this, name, answers_errors](Context& c) -> asio::awaitable<common::Status> {
            trace += name + ">";
            // Runs the rest of the chain; what follows happens on the way back.
            common::Status s = co_await c.Next();
            // With answers_errors false, as for cors, an error travels on to the filter outside
            // it, and log turns it into a reply.
            if (!answers_errors || s.ok()) co_return s;
            co_return c.HandleError(s.error());
        };
    }
    // Admits a request whose Authorization header is "admin", else refuses with 401.
    RequestFn guard(std::string name) {
        return [this, name](Context& c) -> asio::awaitable<common::Status> {
            if (c.Header("authorization") != "admin") {
                trace += name + ":401";
                c.SetStatus(401);
                c.SetBody("application/json", name);
                // Returns Ok without calling Next, which ends the chain. The refusal is a finished
                // reply and not an error, so the log filter leaves it alone.
                co_return common::Ok();
            }
            trace += name + ">";
            co_return co_await c.Next();
        };
    }
    RequestFn answer(std::string name) {
        return [this, name](Context& c) -> asio::awaitable<common::Status> {
            trace += name;
            std::string body = name;
            // Looked up once as "id" and once as "ID" to show that parameter names ignore case,
            // while the value keeps its own: "Ab" gives "UpdateRole(Ab)".
            if (!c.Param("id").empty()) body += "(" + std::string(c.Param("ID")) + ")";
            c.SetBody("application/json", body);
            co_return common::Ok();
        };
    }

    // The reference points into ctx, so it holds the latest run only. Request and context are
    // reused on purpose of the cases: anything left from one run would show in the next.
    const Reply& Run(std::string_view method, std::string_view target, bool admin) {
        trace.clear();
        request.method = method;
        request.target = target;
        // Without this, an Authorization header from an earlier admin run would let a later one
        // past the guards.
        request.headers.clear();
        if (admin) request.headers.push_back({"Authorization", "admin"});
        // Begin comes after the request is filled, and it is handed pointers to the table and the
        // error handler, which therefore are members and not temporaries.
        ctx.Begin(request, "127.0.0.1", &table, &on_error);
        testsupport::AwaitNow(RunRequest(ctx));
        return ctx.reply();
    }

    RouteTable table;
    ErrorHandler on_error = WriteErrorReply;
    Request request;
    Context ctx;
    std::string trace;
};

TEST_F(RouterTest, RequestsReachTheRightFunctions) {
    struct Case {
        std::string method, target;
        bool admin;
        int status;
        std::string body, allow, trace;
    };
    const std::string front = "log>cors>";
    const std::string guards = front + "Auth>AdminOnly>";
    // A target is compared without its query, fragment and trailing slashes, and fixed segments
    // ignore case, but parameters come out as sent: "a%2Fb" is one segment and is not decoded. GET
    // routes also answer HEAD, so Allow lists both. A parameter must not be empty, hence 404 for
    // "/api/users//role". The 404 text repeats the path with HTML characters escaped.
    const std::vector<Case> cases = {
        // The /api/users prefix guards run before anything under it, routed or not.
        {"GET", "/api/users", false, 401, "Auth", "", front + "Auth:401"},
        {"GET", "/api/users/anything", false, 401, "Auth", "", front + "Auth:401"},
        {"POST", "/api/users", false, 401, "Auth", "", front + "Auth:401"},
        {"GET", "/api/usersettings", false, 401, "Auth", "", front + "Auth:401"},
        {"GET", "/api/users", true, 200, "GetAllUsers", "", guards + "GetAllUsers"},
        {"HEAD", "/api/users/", true, 200, "GetAllUsers", "", guards + "GetAllUsers"},
        {"GET", "/api/users/anything/else", true, 404, "Cannot GET /api/users/anything/else", "",
         guards},
        {"GET", "/api/users/7", true, 405, "Method Not Allowed", "DELETE", guards},
        {"POST", "/api/users", true, 405, "Method Not Allowed", "GET, HEAD", guards},
        {"PATCH", "/api/users/7/role", true, 200, "UpdateRole(7)", "", guards + "UpdateRole"},
        {"PATCH", "/api/users/Ab/ROLE/", true, 200, "UpdateRole(Ab)", "", guards + "UpdateRole"},
        {"PATCH", "/api/users//role", true, 404, "Cannot PATCH /api/users//role", "", guards},
        {"PATCH", "/api/users/7/role/x", true, 404, "Cannot PATCH /api/users/7/role/x", "", guards},
        {"DELETE", "/api/users/9", true, 200, "DeleteUser(9)", "", guards + "DeleteUser"},
        // No guard runs when the method has no route.
        {"DELETE", "/api/announcements", false, 405, "Method Not Allowed", "GET, HEAD, POST",
         front},
        {"PATCH", "/api/announcements/5", false, 405, "Method Not Allowed", "PUT, DELETE", front},
        {"OPTIONS", "/api/announcements", false, 405, "Method Not Allowed", "GET, HEAD, POST",
         front},
        {"GET", "/API/Announcements", false, 200, "GetAll", "", front + "GetAll"},
        {"GET", "/api/announcements/", false, 200, "GetAll", "", front + "GetAll"},
        {"GET", "/api/announcements//?page=2", false, 200, "GetAll", "", front + "GetAll"},
        {"HEAD", "/api/announcements", false, 200, "GetAll", "", front + "GetAll"},
        {"POST", "/api/announcements/", true, 200, "Create", "", guards + "Create"},
        {"PUT", "/api/announcements/AbC", true, 200, "Update(AbC)", "", guards + "Update"},
        {"PUT", "/api/announcements/a%2Fb", true, 200, "Update(a%2Fb)", "", guards + "Update"},
        {"PUT", "/api/announcements/7/", true, 200, "Update(7)", "", guards + "Update"},
        {"PUT", "/api/announcements/7/x", true, 404, "Cannot PUT /api/announcements/7/x", "",
         front},
        {"PUT", "/api/announcements/7", false, 401, "Auth", "", front + "Auth:401"},
        {"GET", "/api/download/info#frag", false, 200, "GetInfo", "", front + "GetInfo"},
        {"GET", "/nothing", false, 404, "Cannot GET /nothing", "", front},
        {"GET", "/a%3Cb", false, 404, "Cannot GET /a%3Cb", "", front},
        {"GET", "/a<b>&'\"", false, 404, "Cannot GET /a&lt;b&gt;&amp;&#39;&#34;", "", front},
        {"GET", "http://host:80/api/announcements?x", false, 200, "GetAll", "", front + "GetAll"},
        // Methods are matched exactly: nothing runs, not even the filters.
        {"get", "/api/announcements", false, 400, "Invalid http method", "", ""},
        {"PROPFIND", "/", false, 400, "Invalid http method", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        const Reply& r = Run(c.method, c.target, c.admin);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // Expected empty except for 405, so an Allow header left over from the previous case would
        // fail here.
        EXPECT_EQ(ctx.ResponseHeader("Allow"), c.allow);
        EXPECT_EQ(trace, c.trace);
        // Replies to requests without a route are plain text; those set by the stubs, the guards'
        // 401 included, are JSON.
        bool plain = c.status == 400 || c.status == 404 || c.status == 405;
        EXPECT_EQ(r.content_type, plain ? "text/plain; charset=utf-8" : "application/json");
    }
}

TEST_F(RouterTest, RecordsThePatternOfTheAnsweringRoute) {
    struct Case {
        std::string method, target;
        bool admin;
        std::string pattern;
    };
    // The pattern is the one entered in the table, with :id in place of the value and in its own
    // case, so requests for different ids share one name.
    const std::vector<Case> cases = {
        // Entered as "/api/announcements/": named without the slash, however it is asked for.
        {"GET", "/api/announcements", false, "/api/announcements"},
        {"HEAD", "/API/Announcements/", false, "/api/announcements"},
        {"PUT", "/api/announcements/7", true, "/api/announcements/:id"},
        // A guard of the route's own chain refuses: still that route's answer.
        {"PUT", "/api/announcements/7", false, "/api/announcements/:id"},
        {"PATCH", "/api/users/7/role", true, "/api/users/:id/role"},
        // Answered by a prefix route's guard: named after the route it kept the request from.
        {"GET", "/api/users", false, "/api/users"},
        {"GET", "/api/users/", false, "/api/users"},
        {"DELETE", "/api/users/7", false, "/api/users/:id"},
        // Answered by no route (404), or for a wrong method (405).
        {"GET", "/nothing", false, ""},
        {"PATCH", "/api/announcements/5", false, ""},
        {"get", "/api/announcements", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Run(c.method, c.target, c.admin);
        // Read after the run. An empty pattern here also proves that the one from the case before
        // was dropped.
        EXPECT_EQ(ctx.RoutePattern(), c.pattern);
    }
}

TEST_F(RouterTest, CountsEachFunctionOncePerMethodList) {
    // 2 filters + 2 prefix guards + 24 in the method routes, GET routes counting twice.
    EXPECT_EQ(table.HandlerCount(), 28u);
}

TEST(Router, ErrorsOfRequestFunctionsBecomeErrorReplies) {
    RouteTable table;
    RouteGroup app(table);
    // No filters in this table, so an error reaches the handler passed to Begin and is not
    // answered on the way.
    app.Get("/plain", {[](Context&) -> asio::awaitable<common::Status> {
                co_return common::MakeError("render failed");
            }});
    app.Get("/too-large", {[](Context&) -> asio::awaitable<common::Status> {
                // The code picks the status, 413 here; an error made without a code gives 500.
                co_return common::MakeError(common::ErrorCode::kTooLarge, "short");
            }});
    // Thrown while being called, and thrown once the function has been suspended and resumed.
    app.Get("/throws", {[](Context&) -> asio::awaitable<common::Status> {
                // With no co_ keyword in it this lambda is an ordinary function, so it throws
                // during the call, before there is an awaitable to wait for.
                throw std::runtime_error("thrown");
            }});
    app.Get("/throws-later", {[](Context&) -> asio::awaitable<common::Status> {
                // Posting to the executor suspends the function, so the throw happens after it is
                // resumed and has to come back through the awaitable.
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                throw std::runtime_error("thrown");
            }});
    // An error handler that fails itself. The reply then is a fixed "Internal Server Error", with
    // neither the first error's text nor the handler's own.
    ErrorHandler failing = [](Context&, const common::Error&) -> common::Status {
        return common::MakeError("handler broke");
    };
    // A named object, because the cases hold pointers to their handler.
    ErrorHandler standard = WriteErrorReply;
    struct Case {
        std::string target;
        const ErrorHandler* on_error;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/plain", &standard, 500, "render failed"},
        {"/too-large", &standard, 413, "short"},
        {"/throws", &standard, 500, "thrown"},
        {"/throws-later", &standard, 500, "thrown"},
        {"/plain", &failing, 500, "Internal Server Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        Request request;
        request.method = "GET";
        request.target = c.target;
        Context ctx;
        ctx.Begin(request, "", &table, c.on_error);
        testsupport::AwaitNow(RunRequest(ctx));
        EXPECT_EQ(ctx.reply().status, c.status);
        EXPECT_EQ(ctx.reply().body, c.body);
    }
}

TEST(Router, PatternsAndPaths) {
    struct Case {
        std::string prefix, path, joined;
    };
    // Exactly one slash joins the two parts, whatever they bring: "/api//" and "users" give
    // "/api/users". An empty path adds nothing, while "/" keeps its slash at the end.
    for (const Case& c : std::vector<Case>{{"/api", "/users", "/api/users"},
                                           {"/api//", "users", "/api/users"},
                                           {"/api", "", "/api"},
                                           {"/api/users", "/", "/api/users/"},
                                           {"", "/x", "/x"}}) {
        SCOPED_TRACE(c.prefix + " + " + c.path);
        EXPECT_EQ(JoinPath(c.prefix, c.path), c.joined);
    }
    struct PathCase {
        std::string target, raw, matching;
    };
    // RawPath cuts off scheme, host, query and fragment and leaves the rest as sent; MatchingForm
    // then lowers ASCII letters and drops trailing slashes, though never the only one. "/A/b/?q#f"
    // becomes "/A/b/" and then "/a/b". Bytes outside ASCII stay, so the raw \xc3\x89 is not
    // lowered, whereas the hex digits of "%C3%A9" are.
    for (const PathCase& c : std::vector<PathCase>{{"/A/b/?q#f", "/A/b/", "/a/b"},
                                                   {"/", "/", "/"},
                                                   {"//", "//", "/"},
                                                   {"/%C3%A9/X", "/%C3%A9/X", "/%c3%a9/x"},
                                                   {"/\xc3\x89", "/\xc3\x89", "/\xc3\x89"},
                                                   {"http://h", "/", "/"},
                                                   {"*", "*", "*"}}) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(RawPath(c.target), c.raw);
        std::string matching;
        MatchingForm(RawPath(c.target), matching);
        EXPECT_EQ(matching, c.matching);
    }
}

TEST(Router, PrefixRoutesHaveNoSegmentBoundary) {
    Route prefix;
    prefix.prefix = true;
    prefix.pattern = "/api/users";
    // MatchRoute needs somewhere to report a parameter. These patterns have none, so the values
    // are not checked.
    std::size_t pos = 0, len = 0;
    // Comparing the first 10 characters decides it, so "/api/usersettings" matches too, and guards
    // on "/api/users" run for it. "/api/user" is one character short.
    for (std::string_view path : {"/api/users", "/api/users/7/role", "/api/usersettings"}) {
        EXPECT_TRUE(MatchRoute(prefix, path, pos, len)) << path;
    }
    EXPECT_FALSE(MatchRoute(prefix, "/api/user", pos, len));
    prefix.pattern = "/";
    // The root prefix takes even "*", which has no leading slash, so filters on "/" cover that
    // target as well.
    EXPECT_TRUE(MatchRoute(prefix, "*", pos, len));
}

}  // namespace
}  // namespace httpserver
