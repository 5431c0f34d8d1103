/*
 * Runs a real App in the test process and talks to it over loopback with hand-written HTTP bytes,
 * so framing, header order and connection closing are checked as a peer sees them. Settings are
 * filled in and routes registered before Start, which binds a port the kernel picks; RawClients
 * then connect to it, send bytes and read replies in order. Route functions run on the app's loop
 * threads while the test body runs on its own, so the request counters both touch are atomic.
 * Those counters, with connections() and watched(), show what a reply can't: whether a request
 * reached the routes, and whether a connection is still held or on a deadline.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/app.h"
#include "support/raw_client.h"

namespace httpserver {
namespace {

using testing::RawClient;
using testing::RawReply;

// The string is captured in the closure, not copied into the coroutine, so the returned function
// has to outlive any awaitable it has produced. Each request reads the same stored body again.
RequestFn text(std::string body) {
    return [body](Context& c) -> asio::awaitable<common::Status> {
        c.SetBody("application/json", body);
        co_return common::Ok();
    };
}

// Fixture for the protocol tests: one route per behaviour, a stub body check, and a filter that
// counts the requests getting as far as the routes.
class ServerTest : public ::testing::Test {
protected:
    // One event loop.
    void SetUp() override {
        Settings settings;
        settings.io_threads = 1;
        settings.body_check = [](std::string_view type, std::string_view body) {
            return type.find("boundary=") != std::string_view::npos &&
                   body.find("ok") != std::string_view::npos;
        };
        app = std::make_unique<App>(std::move(settings));
        // Counts before passing the request on, so a 404, a 405 or a failing route still adds one.
        // A request turned down before dispatch adds nothing, which is how the tests tell the two
        // apart.
        app->Use([this](Context& c) -> asio::awaitable<common::Status> {
            ++seen;
            co_return co_await c.Next();
        });
        app->Get("/api/announcements", {text("[]")});
        app->Put("/api/announcements/:id", {[](Context& c) -> asio::awaitable<common::Status> {
                     c.SetBody("text/plain", "id=" + std::string(c.Param("id")));
                     co_return common::Ok();
                 }});
        app->Delete("/api/items/:id", {[](Context& c) -> asio::awaitable<common::Status> {
                        c.SendStatus(204);
                        co_return common::Ok();
                    }});
        // Returns the body as the server decoded it, so for a chunked request the reply shows
        // whether the chunk framing was removed correctly.
        app->Post("/echo", {[](Context& c) -> asio::awaitable<common::Status> {
                      c.SetBody(c.Header("Content-Type"), c.Body());
                      co_return common::Ok();
                  }});
        app->Get("/fast", {text("fast")});
        app->Get("/ip", {[](Context& c) -> asio::awaitable<common::Status> {
                     c.SetBody("text/plain", c.Ip());
                     co_return common::Ok();
                 }});
        // 16 << 20 is 16,777,216 bytes, far more than a client's small receive window, so the
        // server has to send it in many partial writes.
        app->Get("/big", {[](Context& c) -> asio::awaitable<common::Status> {
                     c.SetBody("text/plain", std::string(16 << 20, 'x'));
                     co_return common::Ok();
                 }});
        // The route sets no body: the error's message becomes the body of the 500 reply.
        app->Get("/fails", {[](Context&) -> asio::awaitable<common::Status> {
                     co_return common::MakeError("went wrong");
                 }});
        // Port 0 lets the kernel choose a free port, so tests running side by side don't collide;
        // port() then gives the real one.
        ASSERT_TRUE(app->Start("127.0.0.1:0").ok());
        ASSERT_NE(app->port(), 0);
    }
    // Runs after a failed assertion too. Members are destroyed in reverse order, so the counter
    // goes before the app; stopping here happens while both still exist.
    void TearDown() override { app->Stop(); }

    std::unique_ptr<App> app;
    std::atomic<int> seen{0};
};

// The Host line is required, as an HTTP/1.1 request without one gets a 400. The target is inserted
// as it stands, so a test can pass characters that a client would normally escape.
std::string get(std::string_view target) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

TEST_F(ServerTest, RepliesOnAConnectionThatStaysOpen) {
    struct Case {
        std::string request;
        int status;
        std::string body, allow;
        bool filtered;  // whether the request passed the filter on "/"
    };
    // All cases share one connection, so each reply must leave it usable for the next. The unknown
    // method PROPFIND shows why that matters: its three body bytes have to be consumed, or "abc"
    // would be read as the start of the following request. In the 404 text the query is dropped,
    // %3C stays encoded and a raw "<" becomes "&lt;". Fixed path segments match in any case, while
    // a parameter keeps its own, as in "AbC".
    const std::vector<Case> cases = {
        {get("/nothing"), 404, "Cannot GET /nothing", "", true},
        {get("/a%3Cb?x=<"), 404, "Cannot GET /a%3Cb", "", true},
        {get("/a<b&c"), 404, "Cannot GET /a&lt;b&amp;c", "", true},
        {"DELETE /api/announcements HTTP/1.1\r\nHost: h\r\n\r\n", 405, "Method Not Allowed",
         "GET, HEAD", true},
        {"PATCH /api/announcements/5 HTTP/1.1\r\nHost: h\r\n\r\n", 405, "Method Not Allowed", "PUT",
         true},
        {get("/API/Announcements"), 200, "[]", "", true},
        {get("/api/announcements//"), 200, "[]", "", true},
        {"PUT /api/announcements/AbC HTTP/1.1\r\nHost: h\r\n\r\n", 200, "id=AbC", "", true},
        {"PUT /api/announcements/a%2Fb HTTP/1.1\r\nHost: h\r\n\r\n", 200, "id=a%2Fb", "", true},
        {"PUT /api/announcements/7/ HTTP/1.1\r\nHost: h\r\n\r\n", 200, "id=7", "", true},
        {"PUT /api/announcements/7/x HTTP/1.1\r\nHost: h\r\n\r\n", 404,
         "Cannot PUT /api/announcements/7/x", "", true},
        {"get /api/announcements HTTP/1.1\r\nHost: h\r\n\r\n", 400, "Invalid http method", "",
         false},
        {"PROPFIND / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", 400,
         "Invalid http method", "", false},
        {get("/ip"), 200, "127.0.0.1", "", true},
        {get("/fails"), 500, "went wrong", "", true},
    };
    RawClient client(app->port());
    ASSERT_TRUE(client.connected());
    const std::regex date(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Stable to read here, since the previous reply has arrived and nothing else is in flight.
        // The filter counts before the route produces its reply, so the difference taken after
        // ReadReply is final.
        int before = seen.load();
        ASSERT_TRUE(client.Send(c.request));
        std::optional<RawReply> r = client.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->Header("Allow").value_or(""), c.allow);
        // On a connection that stays open the reply carries no Connection header; the closing
        // cases elsewhere expect "close".
        EXPECT_FALSE(r->Header("Connection"));
        EXPECT_FALSE(r->Header("Server"));
        ASSERT_TRUE(r->Header("Date"));
        EXPECT_TRUE(std::regex_match(*r->Header("Date"), date)) << *r->Header("Date");
        EXPECT_EQ(r->headers[0].first, "Date");
        EXPECT_EQ(seen.load() - before, c.filtered ? 1 : 0);
        if (c.status >= 400) {
            EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

TEST_F(ServerTest, MalformedOrOversizedRequestsAreAnsweredThenClosed) {
    struct Case {
        std::string name, request;
        int status;
        std::string body_start;
    };
    // The size limit is tested one byte past 4 MiB: 4 * 1,048,576 + 1 is 4194305, and 400001 in
    // hex is the same number. Neither oversized body is sent, so the 413 has to come from the
    // declared size alone. A server that waited for the data first would leave the client without
    // a reply.
    const std::vector<Case> cases = {
        {"5000-byte head", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(4980, 'h') + "\r\n\r\n",
         431, "Request Header Fields Too Large"},
        {"body one byte over, not sent",
         "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4194305\r\n\r\n", 413,
         "Request Entity Too Large"},
        {"chunked body over",
         "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n", 413,
         "Request Entity Too Large"},
        {"malformed request line", "GET /\r\n\r\n", 400, "error when reading request headers: "},
        {"malformed header", "GET / HTTP/1.1\r\nHost: h\r\nNo colon\r\n\r\n", 400,
         "error when reading request headers: "},
        {"malformed chunk",
         "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", 400,
         "error when reading request body: "},
        {"http/1.1 without host", "GET /fast HTTP/1.1\r\n\r\n", 400,
         "error when reading request headers: missing Host header"},
        {"two hosts", "GET /fast HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
         "error when reading request headers: more than one Host header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, because the server closes it after the error reply.
        RawClient client(app->port());
        ASSERT_TRUE(client.Send(c.request));
        std::optional<RawReply> r = client.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // Only the start is compared: for some cases the text ends at the prefix shared by header
        // or body errors, and what follows it is left open. The two Host cases spell out their
        // full message.
        EXPECT_TRUE(r->body.starts_with(c.body_start)) << r->body;
        EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->headers.back(), (std::pair<std::string, std::string>{"Connection", "close"}));
        EXPECT_TRUE(client.PeerCloses());
    }
    // Covers every case at once: all of them were answered before the filter ran.
    EXPECT_EQ(seen.load(), 0);
}

// A proxy that frames chunks only at CRLF takes all of this as one request with a body that has
// not ended, and would hand the GET behind it over as data; it must never be served here.
TEST_F(ServerTest, BareLineFeedChunkedBodyCannotSmuggleARequest) {
    // The size line "5", the data and the final "0" here end in a bare line feed instead of CRLF.
    // The first such line must already fail the request; accepting it would end the body at "0"
    // and make the GET behind it a second request.
    RawClient client(app->port());
    ASSERT_TRUE(
        client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\nhello\n0\n\n" +
                    get("/fast")));
    std::optional<RawReply> r = client.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "error when reading request body: malformed chunk size");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->headers.back(), (std::pair<std::string, std::string>{"Connection", "close"}));
    EXPECT_TRUE(client.PeerCloses());
    // Zero means that neither the POST nor the GET behind it was dispatched.
    EXPECT_EQ(seen.load(), 0);
}

TEST_F(ServerTest, ClientAskingToCloseGetsItsReplyThenAClose) {
    // Two ways to ask for a close: an explicit header, and HTTP/1.0, where closing is the default.
    // The 1.0 request has no Host line and is still served, so that requirement applies to 1.1.
    for (std::string request : {"GET /fast HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
                                "GET /fast HTTP/1.0\r\n\r\n"}) {
        SCOPED_TRACE(request);
        RawClient client(app->port());
        ASSERT_TRUE(client.Send(request + get("/fast")));
        std::optional<RawReply> r = client.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "fast");
        EXPECT_EQ(r->Header("Connection"), "close");
        EXPECT_TRUE(client.PeerCloses());  // the request after it is not answered
    }
}

TEST_F(ServerTest, InterimContinueComesBeforeTheBodyIsSent) {
    RawClient client(app->port());
    ASSERT_TRUE(
        client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nExpect: "
                    "100-continue\r\nContent-Length: 5\r\n\r\n"));
    // The interim reply is 21 characters plus two line ends, 25 bytes. Reading exactly that many
    // leaves the final reply untouched in the stream, and the body is sent only once these bytes
    // have come.
    EXPECT_EQ(client.ReadExactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send("hello"));
    std::optional<RawReply> r = client.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, HeadAndNoContentRepliesCarryNoBody) {
    RawClient client(app->port());
    // Each reply is followed by another request: a stray body byte would show up in its place.
    ASSERT_TRUE(client.Send("HEAD /api/announcements HTTP/1.1\r\nHost: h\r\n\r\n" + get("/fast")));
    // The Content-Length of 2 is the size of the "[]" that a GET would return. No such bytes
    // follow a HEAD reply, so the client must be told not to wait for them.
    std::optional<RawReply> head = client.ReadReply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("Content-Length"), "2");
    EXPECT_EQ(head->Header("Content-Type"), "application/json");
    EXPECT_EQ(client.ReadReply()->body, "fast");

    ASSERT_TRUE(client.Send("DELETE /api/items/3 HTTP/1.1\r\nHost: h\r\n\r\n" + get("/fast")));
    std::optional<RawReply> none = client.ReadReply();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 204);
    // A 204 has no body, so it carries neither a length nor a type, not even a length of 0.
    EXPECT_FALSE(none->Header("Content-Length"));
    EXPECT_FALSE(none->Header("Content-Type"));
    EXPECT_EQ(client.ReadReply()->body, "fast");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
    // The small receive window makes the server's writes fill up quickly, so it has to resume a
    // partly sent reply while later requests are already queued.
    RawClient client(app->port(), 5000, 16 * 1024);
    std::string batch;
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
        std::string id = std::to_string(i);
        // Each request has a one-byte body that its route never reads. The server must still skip
        // that "x", or it would become the first letter of the next method.
        batch +=
            "PUT /api/announcements/" + id + " HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx";
        expected.push_back("id=" + id);
    }
    // Replies larger than the socket takes at once, with requests queued behind them.
    batch += get("/big") + get("/big") + get("/fast");
    // Everything is sent before the first reply is read, so the server holds up to 53 requests
    // from a client that isn't reading yet.
    ASSERT_TRUE(client.Send(batch));
    for (const std::string& body : expected) {
        std::optional<RawReply> r = client.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, body);
    }
    for (int i = 0; i < 2; ++i) {
        std::optional<RawReply> big = client.ReadReply();
        ASSERT_TRUE(big);
        EXPECT_EQ(big->body, std::string(16 << 20, 'x'));
    }
    EXPECT_EQ(client.ReadReply()->body, "fast");
}

TEST_F(ServerTest, RequestsSplitIntoSmallPiecesAndLargeBodies) {
    RawClient client(app->port());
    std::string request =
        "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: a/b\r\nContent-Length: 11\r\n\r\nhello "
        "world";
    // One byte per send, with a short gap, makes the request arrive over many reads, so the parser
    // has to resume in the middle of a method, a header name, a line end and the body.
    for (char c : request) {
        ASSERT_TRUE(client.Send(std::string_view(&c, 1)));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::optional<RawReply> r = client.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello world");
    EXPECT_EQ(r->Header("Content-Type"), "a/b");

    std::string body(3 << 20, 'b');
    // Every 997th byte is replaced by a letter that depends on its position, such as 'j' at 997
    // (997 % 26 is 9). In a body of plain 'b' a lost, repeated or swapped chunk could go
    // unnoticed.
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(
        client.Send("POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // 3 << 20 is 3,145,728 bytes, below the 4 MiB limit. It goes out as 31 chunks of 100,000 bytes
    // (size line "186a0") and a last one of 45,728 ("b2a0"); substr shortens that last piece by
    // itself.
    for (std::size_t off = 0; off < body.size(); off += 100000) {
        std::string piece = body.substr(off, 100000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        ASSERT_TRUE(client.Send(size + piece + "\r\n"));
    }
    ASSERT_TRUE(client.Send("0\r\n\r\n"));
    r = client.ReadReply();
    ASSERT_TRUE(r);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two bodies of 3 MiB.
    EXPECT_TRUE(r->body == body);
}

TEST_F(ServerTest, MultipartBodiesPassTheBodyCheckFirst) {
    struct Case {
        std::string name, headers, body;
        int status;
        bool closes;
    };
    // The body "bad" would fail the check each time, so the two 200 rows prove that it was skipped
    // for an encoded body and for another multipart type. The row in capitals proves that the type
    // is matched without regard to case.
    const std::vector<Case> cases = {
        {"accepted", "Content-Type: multipart/form-data; boundary=b\r\n", "ok", 200, false},
        {"refused", "Content-Type: multipart/form-data; boundary=b\r\n", "bad", 400, true},
        {"type in capitals", "Content-Type: Multipart/Form-Data; boundary=b\r\n", "bad", 400, true},
        {"encoded bodies are not checked",
         "Content-Type: multipart/form-data\r\nContent-Encoding: gzip\r\n", "bad", 200, false},
        {"other types are not checked", "Content-Type: multipart/mixed; boundary=b\r\n", "bad", 200,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(app->port());
        ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: h\r\n" + c.headers +
                                "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" +
                                c.body));
        std::optional<RawReply> r = client.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // A refused body ends the connection like any other body error, while an accepted or
        // unchecked one comes back unchanged.
        if (c.closes) {
            EXPECT_EQ(r->body, "error when reading request body: malformed multipart form");
            EXPECT_TRUE(client.PeerCloses());
        } else {
            EXPECT_EQ(r->body, c.body);
        }
    }
    // Only bodies of declared length are checked; a chunked one goes to the route as sent.
    RawClient chunked(app->port());
    ASSERT_TRUE(chunked.Send(
        "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Transfer-Encoding: chunked\r\n\r\n3\r\nbad\r\n0\r\n\r\n"));
    EXPECT_EQ(chunked.ReadReply()->status, 200);
}

// Read and write limits of one second, so that stalls show quickly.
class TimeoutTest : public ::testing::Test {
protected:
    // Used for both directions. The tests below express their pauses as fractions of it, so
    // changing it also changes how long they run.
    static constexpr std::chrono::milliseconds kLimit{1000};

    void SetUp() override {
        Settings settings;
        settings.io_threads = 1;
        settings.read_timeout = kLimit;
        settings.write_timeout = kLimit;
        app = std::make_unique<App>(std::move(settings));
        app->Get("/fast", {text("fast")});
        app->Post("/echo", {[](Context& c) -> asio::awaitable<common::Status> {
                      c.SetBody("text/plain", c.Body());
                      co_return common::Ok();
                  }});
        app->Get("/big", {[](Context& c) -> asio::awaitable<common::Status> {
                     c.SetBody("text/plain", std::string(kBig, 'x'));
                     co_return common::Ok();
                 }});
        ASSERT_TRUE(app->Start("127.0.0.1:0").ok());
    }
    void TearDown() override { app->Stop(); }

    // Waits (boundedly) until the server holds the given number of connections.
    bool connectionsBecome(std::size_t n) {
        // At most 500 rounds of 10 ms, about five seconds, which leaves room for a one-second
        // limit to expire on a slow machine. The count is read once more on return, so a change
        // during the last sleep still counts.
        for (int i = 0; i < 500 && app->connections() != n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return app->connections() == n;
    }

    // The same bounded wait for the number of connections that have a deadline running. An idle
    // connection is held but not watched, so this can be lower than connections().
    bool watchedBecome(std::size_t n) {
        for (int i = 0; i < 500 && app->watched() != n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return app->watched() == n;
    }

    // Shared by the route and by the byte arithmetic of the slow reader, which must agree on the
    // body's size.
    static constexpr std::size_t kBig = 16 << 20;
    std::unique_ptr<App> app;
};

TEST_F(TimeoutTest, RequestsThatStopArrivingAreClosed) {
    struct Case {
        std::string name, sent;
        std::string answered;  // what the client reads before the request stalls
    };
    const std::vector<Case> cases = {
        {"half a request line", "GET /fa", ""},
        {"half a head", "GET /fast HTTP/1.1\r\nHo", ""},
        {"head without its end", "GET /fast HTTP/1.1\r\nHost: h\r\n", ""},
        {"half a body", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhello", ""},
        {"half a chunked body",
         "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", ""},
        {"no body after the interim reply",
         "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n"},
        {"a second request that stops", get("/fast") + "GET /fast HTTP/1.1\r\n", "reply"},
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    // Taken before the first byte goes out, so no request can have stalled earlier than this. That
    // makes it a valid start for the lower bound checked at the end.
    auto sent = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<RawClient>(app->port()));
        ASSERT_TRUE(clients.back()->Send(c.sent));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // "reply" is a marker, not expected text: a full reply carries a Date that differs on each
        // run, so it is parsed instead of compared. This must be read now, or the silence check
        // below would find its bytes.
        if (cases[i].answered == "reply") {
            std::optional<RawReply> r = clients[i]->ReadReply();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, "fast");
        } else if (!cases[i].answered.empty()) {
            EXPECT_EQ(clients[i]->ReadExactly(cases[i].answered.size()), cases[i].answered);
        }
    }
    ASSERT_TRUE(connectionsBecome(cases.size()));
    // None is closed before its limit has passed...
    std::this_thread::sleep_until(sent + kLimit / 2);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(clients[i]->Quiet(0));
    }
    // Every stalled request is on a deadline, including the one whose connection has already been
    // served once and the one waiting after its interim reply.
    EXPECT_EQ(app->watched(), cases.size());
    // ...and each is closed, without a reply, soon after.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(clients[i]->PeerCloses());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kLimit);
    EXPECT_TRUE(connectionsBecome(0));
    EXPECT_EQ(app->watched(), 0u);
}

TEST_F(TimeoutTest, IdleConnectionsStayOpenPastTheLimit) {
    RawClient fresh(app->port());  // never sends a byte
    RawClient served(app->port());
    ASSERT_TRUE(served.Send(get("/fast")));
    ASSERT_TRUE(served.ReadReply());
    ASSERT_TRUE(connectionsBecome(2));
    EXPECT_EQ(app->watched(), 0u);  // idle connections carry no deadline at all
    // Three and a half limits. The unused connection waits through the same time, so a check
    // without any delay is enough for it afterwards.
    EXPECT_TRUE(served.Quiet(3500));
    EXPECT_TRUE(fresh.Quiet(0));
    for (RawClient* c : {&fresh, &served}) {
        ASSERT_TRUE(c->Send(get("/fast")));
        std::optional<RawReply> r = c->ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "fast");
    }
}

// Each byte that arrives, and each piece of a reply that the peer takes, renews the limit: a
// peer that is slow but never stops for a whole limit is served, however long it takes.
TEST_F(TimeoutTest, SlowButSteadyPeersAreServed) {
    struct Case {
        std::string name;
        std::vector<std::string> pieces;  // one every half limit
        std::string body;
    };
    // Each case needs exactly six pieces, since the sending loop indexes them by step. At one
    // piece per half second the request is complete after 2.5 s, well past the one-second limit,
    // while no single gap reaches it. Some pieces end inside a line end, between its two
    // characters.
    const std::vector<Case> cases = {
        {"head a piece at a time",
         {"GET /fa", "st HTTP/1.1", "\r\nHost:", " h\r", "\n", "\r\n"},
         "fast"},
        {"body a byte at a time",
         {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "a", "b", "c", "d", "e"},
         "abcde"},
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        clients.push_back(std::make_unique<RawClient>(app->port()));
    }
    for (std::size_t step = 0; step < 6; ++step) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            ASSERT_TRUE(clients[i]->Send(cases[i].pieces[step]));
        }
        std::this_thread::sleep_for(kLimit / 2);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::optional<RawReply> r = clients[i]->ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, cases[i].body);
    }

    // A reader with a small window that pauses for half the limit between large reads.
    RawClient reader(app->port(), 5000, 64 * 1024);
    ASSERT_TRUE(reader.Send(get("/big")));
    std::string head = reader.ReadExactly(4096);
    std::size_t head_end = head.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // The first read holds the head and the start of the body, so what remains is head, blank line
    // and body less the bytes already taken. With a head_end of 146 that is 146 + 4 + 16,777,216 -
    // 4,096 = 16,773,270.
    std::size_t left = head_end + 4 + kBig - head.size();
    // Three pauses of 500 ms add up to more than the limit. Three reads of 5 MiB take 15 MiB, so
    // about 1 MiB is left for the read after the loop.
    for (int pause = 0; pause < 3; ++pause) {
        std::this_thread::sleep_for(kLimit / 2);
        std::size_t want = std::min<std::size_t>(left, 5 << 20);
        std::string piece = reader.ReadExactly(want);
        ASSERT_EQ(piece.size(), want);
        EXPECT_EQ(piece.find_first_not_of('x'), std::string::npos);
        left -= piece.size();
    }
    EXPECT_EQ(reader.ReadExactly(left).size(), left);
    // A further request on the same connection shows that the long reply ended at exactly its
    // declared length.
    ASSERT_TRUE(reader.Send(get("/fast")));
    EXPECT_EQ(reader.ReadReply()->body, "fast");
}

// The reply that the peer does not take is dropped with its connection: the server keeps
// nothing for a peer that stopped reading.
TEST_F(TimeoutTest, AReplyThePeerStopsReadingIsDropped) {
    // With a window this small, 16 MiB can't fit into the kernel's buffers, so the write stalls
    // while the client isn't reading.
    RawClient client(app->port(), 5000, 16 * 1024);
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(get("/big")));
    // A loaded machine may take a while to serve the request; the reply is stalled from then on.
    EXPECT_TRUE(watchedBecome(1));
    EXPECT_EQ(app->connections(), 1u);
    EXPECT_TRUE(connectionsBecome(0));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kLimit);
    EXPECT_EQ(app->watched(), 0u);
    // What the kernel had taken before the cut is all the client gets.
    EXPECT_FALSE(client.ReadReply());
}

TEST(Server, ConnectionsBeyondTheLimitGetServiceUnavailable) {
    Settings settings;
    settings.max_connections = 2;
    settings.io_threads = 1;
    App app(std::move(settings));
    app.Get("/fast", {text("fast")});
    ASSERT_TRUE(app.Start("127.0.0.1:0").ok());
    RawClient first(app.port()), second(app.port());
    // A finished connect proves only that the kernel has queued the connection. A reply proves
    // that the server has admitted it, so both places are taken before the third client arrives.
    for (RawClient* c : {&first, &second}) {
        ASSERT_TRUE(c->Send(get("/fast")));
        ASSERT_TRUE(c->ReadReply());
    }
    RawClient third(app.port());
    // The third client sends nothing: the refusal comes on connecting, without a request to
    // answer.
    std::optional<RawReply> r = third.ReadReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "The connection cannot be served because Server.Concurrency limit exceeded");
    EXPECT_EQ(r->Header("Content-Type"), "text/plain");
    EXPECT_TRUE(r->Header("Date"));
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(third.PeerCloses());
    // The two admitted connections are still served.
    ASSERT_TRUE(first.Send(get("/fast")));
    EXPECT_EQ(first.ReadReply()->body, "fast");
}

TEST(Server, ListenFailuresAreReported) {
    App first;
    ASSERT_TRUE(first.Start("127.0.0.1:0").ok());
    App second;
    // The first app is still listening, so its port is certain to be in use.
    common::Status taken = second.Start("127.0.0.1:" + std::to_string(first.port()));
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().message, "failed to listen: Address already in use");
    // A port that is not a number, one above 65535 and a host that doesn't resolve. The same App
    // is used again after each failure, so a failed Start must leave it able to try once more.
    for (std::string_view bad : {"127.0.0.1:http", ":99999", "no.such.host:80"}) {
        SCOPED_TRACE(bad);
        common::Status s = second.Start(bad);
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(s.error().message.starts_with("failed to listen: ")) << s.error().message;
    }
}

// One loop, one thread: only a request that suspends lets another one by.
class SuspendingRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        Settings settings;
        settings.io_threads = 1;
        app = std::make_unique<App>(std::move(settings));
        // Sleeps on a timer for the milliseconds of its last segment, then names them.
        app->Get("/sleep/:ms", {[this](Context& c) -> asio::awaitable<common::Status> {
                     asio::steady_timer timer(co_await asio::this_coro::executor);
                     timer.expires_after(
                         std::chrono::milliseconds(std::stoi(std::string(c.Param("ms")))));
                     // Counted before the suspension, so a test that sees the count rise knows
                     // that the request is at its timer or about to be.
                     ++sleeping;
                     // Gives the thread back to the loop until the timer expires. The timer lives
                     // in the coroutine's frame and so outlasts the wait.
                     co_await timer.async_wait(asio::use_awaitable);
                     c.SetBody("text/plain", "slept " + std::string(c.Param("ms")));
                     co_return common::Ok();
                 }});
        app->Get("/fast", {text("fast")});
        // With no co_await or co_return this is an ordinary function, not a coroutine: it throws
        // during the call itself, before there is an awaitable to wait for.
        app->Get("/throws", {[](Context&) -> asio::awaitable<common::Status> {
                     throw std::runtime_error("thrown");
                 }});
        // The post suspends once, so the exception leaves a coroutine that the loop has resumed.
        // It reaches the server through the awaitable and not through the call.
        app->Get("/throws-later", {[](Context&) -> asio::awaitable<common::Status> {
                     co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                     throw std::runtime_error("thrown");
                 }});
        ASSERT_TRUE(app->Start("127.0.0.1:0").ok());
    }

    std::unique_ptr<App> app;
    std::atomic<int> sleeping{0};
};

TEST_F(SuspendingRequestTest, OtherConnectionsAreServedWhileARequestSleeps) {
    using std::chrono::milliseconds;
    using Clock = std::chrono::steady_clock;
    RawClient sleeper(app->port(), 10000);
    auto start = Clock::now();
    ASSERT_TRUE(sleeper.Send(get("/sleep/300")));
    // Waits for the sleeping request to start before the second client connects; otherwise the
    // quick one might simply be served first. Five seconds bound the wait if it never starts.
    while (sleeping.load() == 0 && Clock::now() - start < std::chrono::seconds(5)) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(sleeping.load(), 1);
    RawClient other(app->port(), 10000);
    ASSERT_TRUE(other.Send(get("/fast")));
    std::optional<RawReply> fast = other.ReadReply();
    // Taken before the sleeper's reply is read, so it marks the quick reply alone. If that comes
    // at 5 ms and the other at 300 ms, the gap is 295 ms, well over the 100 ms asked for below;
    // had the loop been held, both would come close together.
    auto fast_at = Clock::now();
    std::optional<RawReply> slept = sleeper.ReadReply();
    auto slept_at = Clock::now();
    ASSERT_TRUE(fast);
    ASSERT_TRUE(slept);
    EXPECT_EQ(fast->body, "fast");
    EXPECT_EQ(slept->body, "slept 300");
    EXPECT_GE(slept_at - start, milliseconds(300));
    // Had the sleep held the loop, the other reply would have come after it.
    EXPECT_GT(slept_at - fast_at, milliseconds(100));
}

TEST_F(SuspendingRequestTest, PipelinedRequestsThatSleepAreAnsweredInOrder) {
    RawClient client(app->port(), 10000);
    // Long sleeps stand before short ones: replies sent as soon as each was ready would put
    // "/fast" and the 10 ms sleep ahead of the 200 ms one.
    const std::vector<std::string> targets = {"/sleep/200", "/sleep/10", "/fast", "/sleep/100",
                                              "/sleep/0"};
    std::string batch;
    for (const std::string& t : targets) batch += get(t);
    ASSERT_TRUE(client.Send(batch));
    for (const std::string& t : targets) {
        SCOPED_TRACE(t);
        std::optional<RawReply> r = client.ReadReply();
        ASSERT_TRUE(r);
        // "/sleep/" has seven characters, so substr(7) leaves the number: "/sleep/200" expects
        // "slept 200".
        EXPECT_EQ(r->body, t == "/fast" ? "fast" : "slept " + t.substr(7));
    }
    // Meanwhile a second connection was never held up behind them.
    ASSERT_TRUE(client.Send(get("/sleep/50")));
    RawClient other(app->port());
    ASSERT_TRUE(other.Send(get("/fast")));
    EXPECT_EQ(other.ReadReply()->body, "fast");
    EXPECT_EQ(client.ReadReply()->body, "slept 50");
}

TEST_F(SuspendingRequestTest, ThrowsAfterASuspensionAreAnsweredLikeThoseBefore) {
    RawClient client(app->port());
    // Both run on one connection, so the first exception must leave it open for the second.
    for (std::string target : {"/throws", "/throws-later"}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(client.Send(get(target)));
        std::optional<RawReply> r = client.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, "thrown");
        EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    }
    // The connection goes on as before.
    ASSERT_TRUE(client.Send(get("/fast")));
    EXPECT_EQ(client.ReadReply()->body, "fast");
}

TEST(App, StartUpTasksRunOnTheirLoopBeforeServing) {
    Settings settings;
    settings.io_threads = 2;
    App app(std::move(settings));
    // The loops exist once the App is constructed, and tasks can run on them before Start.
    std::vector<asio::io_context*> loops = app.loops();
    ASSERT_EQ(loops.size(), 2u);
    bool ran = false;
    // Holds references to this test's locals, and the closure must outlive its awaitable. Both
    // hold because RunOnLoop returns after the task has ended, which is also why a plain bool is
    // enough for the result.
    auto task = [&]() -> asio::awaitable<void> {
        asio::any_io_executor ex = co_await asio::this_coro::executor;
        // The executor must be that of loop 1, the index passed to RunOnLoop, so whatever the task
        // creates on it belongs to that loop.
        EXPECT_TRUE(ex == asio::any_io_executor(loops[1]->get_executor()));
        asio::steady_timer timer(ex, std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
        ran = true;
    };
    EXPECT_TRUE(app.RunOnLoop(1, task()).ok());
    EXPECT_TRUE(ran);
    // Throws after a suspension; the exception's text must come back as the error of the returned
    // Status instead of leaving the loop's thread.
    auto failing = []() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error("no database");
    };
    common::Status failed = app.RunOnLoop(0, failing());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "no database");
    // The loops serve as usual afterwards.
    app.Get("/fast", {text("fast")});
    ASSERT_TRUE(app.Start("127.0.0.1:0").ok());
    RawClient client(app.port());
    ASSERT_TRUE(client.Send(get("/fast")));
    EXPECT_EQ(client.ReadReply()->body, "fast");
    // Once the app is serving, such a task is refused with an error.
    EXPECT_FALSE(app.RunOnLoop(0, task()).ok());
}

// Debug builds only: a request function that holds its loop's thread instead of suspending is
// reported once the loop's watch comes round again.
TEST(LoopWatch, ALoopHeldTooLongIsReported) {
#ifdef NDEBUG
    GTEST_SKIP() << "the watch exists in debug builds only";
#else
    Settings settings;
    settings.io_threads = 1;
    App app(std::move(settings));
    app.Get("/hold/:ms", {[](Context& c) -> asio::awaitable<common::Status> {
                // Blocks the thread itself, unlike waiting on a timer, so nothing else on this
                // loop can run until it returns.
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(std::stoi(std::string(c.Param("ms")))));
                c.SetBody("text/plain", "held");
                co_return common::Ok();
            }});
    ASSERT_TRUE(app.Start("127.0.0.1:0").ok());
    struct Case {
        const char* ms;
        bool reported;
    };
    // One hold below the reporting threshold and one above it: 200 ms must stay silent and 900 ms
    // must produce the line.
    for (const Case& c : {Case{"200", false}, Case{"900", true}}) {
        SCOPED_TRACE(c.ms);
        ::testing::internal::CaptureStderr();
        RawClient client(app.port());
        ASSERT_TRUE(client.Send(get(std::string("/hold/") + c.ms)));
        std::optional<RawReply> r = client.ReadReply();
        // The watch fires right after the hold; give it a tick to write its line.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        // Ends the capture before any assertion can leave the test. Gtest allows one stderr
        // capture at a time, so one left open would break the next.
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "held");
        static const std::regex kLine(R"(event loop 0 blocked for (\d+) ms\n)");
        std::smatch m;
        // The match refers into err, which must therefore live as long as it does. The group with
        // the milliseconds is filled only if the line was found, hence the condition on the checks
        // below.
        ASSERT_EQ(std::regex_search(err, m, kLine), c.reported) << err;
        if (c.reported) {
            // The reported time may be shorter than the hold, but not under 500 ms and not over
            // the full 900.
            EXPECT_GE(std::stoi(m[1]), 500);
            EXPECT_LE(std::stoi(m[1]), 900);
        }
    }
#endif
}

}  // namespace
}  // namespace httpserver
