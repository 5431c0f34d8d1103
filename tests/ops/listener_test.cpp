// The operators' port without databases: addresses, replies to whatever a peer sends, and
// readiness when the databases do not answer.
#include "ops/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/held_listener.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/wait_until.h"

namespace ops {
namespace {

using httpserver::testing::RawClient;
using Clock = std::chrono::steady_clock;

TEST(ParseListenAddressTest, AcceptsHostPortOnly) {
    struct Case {
        const char* text;
        const char* host;  // null: refused
        std::uint16_t port;
    };
    for (const Case& c :
         {Case{"127.0.0.1:9464", "127.0.0.1", 9464}, Case{":1", "0.0.0.0", 1},
          Case{"[::1]:65535", "::1", 65535}, Case{"localhost:80", "localhost", 80},
          Case{"", nullptr, 0}, Case{"127.0.0.1", nullptr, 0}, Case{"127.0.0.1:+80", nullptr, 0},
          Case{"127.0.0.1:-1", nullptr, 0}, Case{"127.0.0.1: 80", nullptr, 0},
          Case{"127.0.0.1:0", nullptr, 0}, Case{"127.0.0.1:65536", nullptr, 0},
          Case{"[]:80", nullptr, 0}, Case{"::1:80", nullptr, 0}}) {
        SCOPED_TRACE(c.text);
        auto r = ParseListenAddress(c.text);
        // Ends the test on a mismatch, so the host comparison further down never gets a null
        // c.host.
        ASSERT_EQ(r.ok(), c.host != nullptr);
        if (!r.ok()) continue;
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
    }
}

class ListenerTest : public ::testing::Test {
protected:
    // A listener whose databases are at `mysql_port` and `redis_port` on 127.0.0.1.
    void start(const std::string& mysql_port,
               const std::string& redis_port,
               PoolCheck mysql_pool = {},
               std::chrono::milliseconds exchange_limit = std::chrono::milliseconds(500)) {
        ListenerOptions o;
        o.mysql_pool = std::move(mysql_pool);
        o.mysql = {
            .user = "u", .password = "", .host = "127.0.0.1", .port = mysql_port, .database = ""};
        o.redis.addr = "127.0.0.1:" + redis_port;
        o.probe_limit = std::chrono::milliseconds(300);
        o.exchange_limit = exchange_limit;
        listener_ = std::make_unique<Listener>(registry_, std::move(o));
        port_ = testsupport::FreePort();
        auto started = listener_->Start("127.0.0.1:" + std::to_string(port_));
        ASSERT_TRUE(started.ok()) << started.error().message;
    }

    std::optional<httpserver::testing::RawReply> get(const std::string& path) {
        RawClient c(port_);
        if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: ops\r\n\r\n")) return std::nullopt;
        return c.ReadReply();
    }

    // Declared before listener_, which is constructed with it, and so destroyed after it.
    metrics::Registry registry_;
    std::unique_ptr<Listener> listener_;
    std::uint16_t port_ = 0;
};

TEST_F(ListenerTest, ReadinessNamesWhatDidNotAnswer) {
    std::string closed = std::to_string(testsupport::FreePort());
    start(closed, closed);
    auto refused = get("/readyz");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, R"({"mysql":"error","redis":"error"})");
    EXPECT_EQ(refused->Header("Content-Type"), "application/json");

    listener_->SetDraining();
    auto draining = get("/readyz");
    ASSERT_TRUE(draining);
    EXPECT_EQ(draining->status, 503);
    EXPECT_EQ(draining->body, R"({"server":"draining"})");
}

TEST_F(ListenerTest, ReadinessGivesUpOnSilentServersAtTheLimit) {
    testsupport::HeldListener mysql, redis;  // accept into the backlog, never answer
    start(std::to_string(mysql.port()), std::to_string(redis.port()));
    for (int round = 0; round < 2; ++round) {  // the second finds the first Redis ping pending
        SCOPED_TRACE(round);
        auto begun = Clock::now();
        auto r = get("/readyz");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503);
        EXPECT_EQ(r->body, R"({"mysql":"timeout","redis":"timeout"})");
        EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(1500));
    }
}

// With the request path's pool, MySQL is judged by it and never over a connection of the probe's
// own (the port here refuses any): by a ping through the pool, or, while the ping waits, by a
// connection the pool got back in good order during the check. A ping still out is not sent again.
TEST_F(ListenerTest, ReadinessAsksThePoolWhenThereIsOne) {
    using Done = std::function<void(bool)>;
    struct Case {
        const char* name;
        bool answering;  // the pool gets connections back all the time
        std::function<void(Done)> ping;
        const char* body;
        int pings;  // over two checks
    };
    std::vector<Done> never_called;  // kept, so the pending ping is neither answered nor dropped
    auto pending = [&](Done done) { never_called.push_back(std::move(done)); };
    const std::vector<Case> cases = {
        {"ping answered", false, [](const Done& done) { done(true); },
         R"({"mysql":"ok","redis":"error"})", 2},
        {"ping failed", false,
         [](const Done& done) { std::thread([done] { done(false); }).join(); },
         R"({"mysql":"error","redis":"error"})", 2},
        {"ping pending", false, pending, R"({"mysql":"timeout","redis":"error"})", 1},
        {"ping pending in a busy pool", true, pending, R"({"mysql":"ok","redis":"error"})", 1},
    };
    const std::string closed = std::to_string(testsupport::FreePort());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pings = 0;
        PoolCheck pool{.returned =
                           [&, given_back = std::uint64_t{0}]() mutable {
                               return c.answering ? ++given_back : given_back;
                           },
                       .ping =
                           [&](Done done) {
                               ++pings;
                               c.ping(std::move(done));
                           }};
        start(closed, closed, std::move(pool));
        for (int round = 0; round < 2; ++round) {
            auto begun = Clock::now();
            auto r = get("/readyz");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->body, c.body);
            EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(1500));
        }
        EXPECT_EQ(pings, c.pings);
        listener_.reset();
        never_called.clear();
    }
}

// Whatever a peer sends, the port answers with a status or closes, and goes on serving.
TEST_F(ListenerTest, SurvivesAnyInput) {
    std::string closed = std::to_string(testsupport::FreePort());
    start(closed, closed);
    struct Case {
        const char* name;
        std::string bytes;
        int status;  // 0: closed without a reply
    };
    std::string binary;
    for (int i = 0; i < 3000; ++i) binary.push_back(static_cast<char>((i * 131 + 7) % 256));
    const Case cases[] = {
        {"nothing at all", "", 0},
        {"binary", binary + "\r\n\r\n", 400},
        {"no host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
        {"huge head", "GET /healthz HTTP/1.1\r\nHost: a\r\nX: " + std::string(10000, 'a'), 431},
        {"head within the limit",
         "GET /healthz HTTP/1.1\r\nHost: a\r\nX: " + std::string(6000, 'a') + "\r\n\r\n", 200},
        {"large body", "GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n", 413},
        {"bad method", "G(T /healthz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
        {"http/1.0", "GET /healthz HTTP/1.0\r\n\r\n", 200},
        {"pipelined", "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        client.Send(c.bytes);
        if (c.status == 0) {
            // Held for the exchange limit, then closed.
            EXPECT_TRUE(client.PeerCloses());
            continue;
        }
        auto r = client.ReadReply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->Header("Connection"), "close");
        EXPECT_TRUE(client.PeerCloses());
    }
    auto health = get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// A peer that stops sending halfway through its head loses its connection at the limit, with
// no reply, and the port goes on serving.
TEST_F(ListenerTest, DropsAPeerThatStallsMidRequest) {
    std::string closed = std::to_string(testsupport::FreePort());
    start(closed, closed);  // a limit of half a second
    RawClient stalled(port_);
    auto begun = Clock::now();
    ASSERT_TRUE(stalled.Send("GET /healthz HTTP/1.1\r\nHo"));
    EXPECT_TRUE(stalled.PeerCloses());
    EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(500));
    auto health = get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

// Peers stalled mid-request, as many as a busy port could see, do not keep the probes out while
// they wait for their limit.
TEST_F(ListenerTest, HalfSentConnectionsLeaveRoomForProbes) {
    std::string closed = std::to_string(testsupport::FreePort());
    start(closed, closed, {}, std::chrono::seconds(10));
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < 64; ++i) {
        stalled.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(stalled.back()->Send("GET /metrics HTTP/1.1\r\nHost: a\r\n"));
    }
    // Accepted in turn, so the probe is served only after the server holds all of the others.
    auto begun = Clock::now();
    RawClient probe(port_, 2000);  // the wait only guards against a hang
    ASSERT_TRUE(probe.Send("GET /healthz HTTP/1.1\r\nHost: ops\r\n\r\n"));
    auto health = probe.ReadReply();
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun);
    std::printf("healthz beside 64 half-sent connections: %.3f ms\n", took.count() / 1000.0);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");
    for (auto& c : stalled) EXPECT_TRUE(c->Quiet(0)) << "a half-sent request got an answer";
}

// A stop answers the request under way, its reply closing, and then nothing more is served.
TEST_F(ListenerTest, StopsGracefully) {
    std::atomic<bool> pinging{false};
    std::vector<std::function<void(bool)>> never_called;
    PoolCheck pool{.returned = {}, .ping = [&](std::function<void(bool)> done) {
                       never_called.push_back(std::move(done));
                       pinging = true;
                   }};
    std::string closed = std::to_string(testsupport::FreePort());
    start(closed, closed, std::move(pool));
    RawClient waiting(port_);
    ASSERT_TRUE(waiting.Send("GET /readyz HTTP/1.1\r\nHost: ops\r\n\r\n"));
    ASSERT_TRUE(testsupport::WaitUntil(std::chrono::seconds(2), std::chrono::milliseconds(5),
                                       [&] { return pinging.load(); }));
    std::thread stop([this] { listener_.reset(); });
    auto r = waiting.ReadReply();
    stop.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"({"mysql":"timeout","redis":"error"})");
    RawClient late(port_);
    EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace ops
