// A graceful stop of the real binary on SIGTERM or SIGINT: what clients see, its two log lines
// and its exit status; a hang-up that changes nothing; and what the service manager hears.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/api_server.h"
#include "support/crowd.h"
#include "support/private_mariadb.h"
#include "support/services.h"

namespace {

using testsupport::ApiServer;
using testsupport::Env;
using testsupport::RawClient;
using testsupport::RawReply;
using testsupport::RedisServer;
using Clock = std::chrono::steady_clock;

constexpr char kDatabase[] = "api_stop";
// A request whose body is only half sent is under way until the rest comes.
constexpr char kHalfRequest[] =
    "POST /nothing HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
    "Content-Length: 10\r\n\r\n{\"a\":";
constexpr char kRestOfBody[] = "\"xy\"}";

class StopTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::FreshDatabase(kDatabase);
        redis_ = new RedisServer();
    }
    static void TearDownTestSuite() {
        delete redis_;
        redis_ = nullptr;
    }

    static Env serverEnv(const std::string& shutdown_timeout = "") {
        Env env = testsupport::ServerEnv(kDatabase, redis_->addr(), testsupport::FreePort());
        if (!shutdown_timeout.empty()) env["SHUTDOWN_TIMEOUT"] = shutdown_timeout;
        return env;
    }

    static RedisServer* redis_;
};

RedisServer* StopTest::redis_ = nullptr;

// True when standard error has a log line whose message is exactly `message`.
bool hasLogLine(const std::string& err, const std::string& message) {
    std::size_t start = 0;
    for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
        // "YYYY/MM/DD HH:MM:SS " comes first.
        if (end - start > 20 && err.compare(start + 20, end - start - 20, message) == 0) {
            return true;
        }
    }
    return false;
}

bool waitForLogLine(ApiServer& server, const std::string& message) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!hasLogLine(server.process().Stderr(), message)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void signal(ApiServer& server, int sig) { ASSERT_TRUE(server.process().Signal(sig)); }

// The operators' port's answer to a readiness probe; nullopt when none came.
std::optional<RawReply> askReadiness(std::uint16_t ops_port) {
    RawClient probe(ops_port);
    if (!probe.Send("GET /readyz HTTP/1.1\r\nHost: t\r\n\r\n")) return std::nullopt;
    return probe.ReadReply();
}

// Lets the server read what was just sent before the test goes on.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

TEST_F(StopTest, IdleConnectionsCloseAtOnceAndTheProcessExitsCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        ApiServer server(serverEnv());
        ASSERT_TRUE(server.listening()) << server.process().Stderr();
        RawClient idle(server.port());
        ASSERT_TRUE(idle.Send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"));
        std::optional<RawReply> first = idle.ReadReply();
        ASSERT_TRUE(first);
        EXPECT_FALSE(first->Header("Connection"));  // kept alive until the stop
        RawClient never_sent(server.port());
        settle();

        auto signalled = Clock::now();
        signal(server, sig);
        EXPECT_TRUE(idle.PeerCloses());
        EXPECT_TRUE(never_sent.PeerCloses());
        EXPECT_LT(Clock::now() - signalled, std::chrono::seconds(2));
        EXPECT_EQ(server.process().Wait(std::chrono::seconds(5)), 0);
        std::string err = server.process().Stderr();
        EXPECT_TRUE(hasLogLine(
            err, "graceful stop: no new connections, 0 requests in progress (limit 15 s)"))
            << err;
        EXPECT_TRUE(hasLogLine(err, "graceful stop: 0 requests finished, 0 cut off")) << err;
    }
}

// Readiness fails from the moment the stop begins, so that a balancer sends nothing more.
TEST_F(StopTest, ARequestUnderWayFinishesWithAClosingReply) {
    Env env = serverEnv();
    const std::uint16_t ops_port = testsupport::FreePort();
    env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(ops_port);
    ApiServer server(env);
    ASSERT_TRUE(server.listening()) << server.process().Stderr();
    auto readiness = [ops_port] { return askReadiness(ops_port); };
    std::optional<RawReply> ready = readiness();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    // The same request before the stop gives the reply to expect, kept alive.
    std::optional<RawReply> before = server.Send(std::string(kHalfRequest) + kRestOfBody);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->Header("Connection"));

    RawClient slow(server.port(), 10000);
    ASSERT_TRUE(slow.Send(kHalfRequest));
    RawClient idle(server.port());
    settle();
    signal(server, SIGTERM);
    ASSERT_TRUE(waitForLogLine(
        server, "graceful stop: no new connections, 1 requests in progress (limit 15 s)"))
        << server.process().Stderr();
    EXPECT_TRUE(idle.PeerCloses());
    std::optional<RawReply> draining = readiness();
    ASSERT_TRUE(draining);
    EXPECT_EQ(draining->status, 503);
    EXPECT_EQ(draining->body, R"({"server":"draining"})");
    RawClient late(server.port());
    EXPECT_FALSE(late.connected()) << "the listener is closed once the stop begins";

    ASSERT_TRUE(slow.Send(kRestOfBody));
    std::optional<RawReply> reply = slow.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, before->status);
    EXPECT_EQ(reply->body, before->body);
    EXPECT_EQ(reply->Header("Content-Type"), before->Header("Content-Type"));
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(slow.PeerCloses());

    EXPECT_EQ(server.process().Wait(std::chrono::seconds(5)), 0);
    std::string err = server.process().Stderr();
    EXPECT_TRUE(hasLogLine(err, "graceful stop: 1 requests finished, 0 cut off")) << err;
}

// A request that never completes is cut off by the time limit, or at once by a second signal.
TEST_F(StopTest, RequestsLeftAreCutOffWithStatusOne) {
    struct Case {
        const char* name;
        std::string shutdown_timeout;
        bool second_signal;
        std::string begin_line;
        std::chrono::milliseconds min, max;  // from the first signal to the exit
    };
    using std::chrono::milliseconds;
    const Case cases[] = {
        {"time limit", "1", false,
         "graceful stop: no new connections, 1 requests in progress (limit 1 s)", milliseconds(900),
         milliseconds(3000)},
        {"second signal", "", true,
         "graceful stop: no new connections, 1 requests in progress (limit 15 s)", milliseconds(0),
         milliseconds(3000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiServer server(serverEnv(c.shutdown_timeout));
        ASSERT_TRUE(server.listening()) << server.process().Stderr();
        RawClient stuck(server.port(), 10000);
        ASSERT_TRUE(stuck.Send(kHalfRequest));
        settle();
        auto signalled = Clock::now();
        signal(server, SIGTERM);
        ASSERT_TRUE(waitForLogLine(server, c.begin_line)) << server.process().Stderr();
        if (c.second_signal) signal(server, SIGINT);
        EXPECT_EQ(server.process().Wait(std::chrono::seconds(20)), 1);
        auto took = Clock::now() - signalled;
        EXPECT_GE(took, c.min);
        EXPECT_LE(took, c.max);
        EXPECT_TRUE(stuck.PeerCloses());
        std::string err = server.process().Stderr();
        EXPECT_TRUE(hasLogLine(err, "graceful stop: 0 requests finished, 1 cut off")) << err;
    }
}

// Logins, which wait for bcrypt, and a burst of reads, all under way when the stop begins:
// every one is answered 200, and the process exits 0.
TEST_F(StopTest, LoginsAndReadsUnderWayAreAllAnswered) {
    ApiServer server(serverEnv());
    ASSERT_TRUE(server.listening()) << server.process().Stderr();
    const std::string body = R"({"username":"admin","password":")" +
                             std::string(testsupport::kTestAdminPassword) + R"("})";
    const std::string login =
        "POST /api/auth/login HTTP/1.1\r\nHost: t\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    testsupport::Crowd logins(server.port(), 4, login);
    testsupport::Crowd reads(server.port(), 200,
                             "GET /api/announcements HTTP/1.1\r\nHost: t\r\n\r\n");
    signal(server, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    EXPECT_TRUE(logins.WaitAll(deadline));
    EXPECT_TRUE(reads.WaitAll(deadline));
    for (const testsupport::Crowd* crowd : {&logins, &reads}) {
        for (const testsupport::Crowd::Member& m : crowd->members()) {
            EXPECT_EQ(m.status, 200)
                << (crowd == &logins ? "login" : "read") << " #" << (&m - crowd->members().data())
                << (m.failed ? " failed: " : ": ") << m.in.substr(0, 200);
        }
    }
    EXPECT_EQ(server.process().Wait(std::chrono::seconds(15)), 0);
    std::string err = server.process().Stderr();
    EXPECT_NE(err.find("requests finished, 0 cut off"), std::string::npos) << err;
}

// The number of log lines whose message starts with `prefix`.
std::size_t countLogLines(const std::string& err, const std::string& prefix) {
    std::size_t n = 0;
    for (std::size_t at = err.find(prefix); at != std::string::npos;
         at = err.find(prefix, at + 1)) {
        if (at >= 20 && (at == 20 || err[at - 21] == '\n')) ++n;
    }
    return n;
}

// A hang-up is logged and changes nothing: every request under way is answered, the server goes
// on serving, and a stop afterwards is as graceful as ever.
TEST_F(StopTest, HangUpsUnderLoadCutNothing) {
    ApiServer server(serverEnv());
    ASSERT_TRUE(server.listening()) << server.process().Stderr();
    const std::string body = R"({"username":"admin","password":")" +
                             std::string(testsupport::kTestAdminPassword) + R"("})";
    testsupport::Crowd logins(server.port(), 4,
                              "POST /api/auth/login HTTP/1.1\r\nHost: t\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body);
    testsupport::Crowd reads(server.port(), 200,
                             "GET /api/announcements HTTP/1.1\r\nHost: t\r\n\r\n");
    constexpr int kHangUps = 3;
    for (int i = 0; i < kHangUps; ++i) signal(server, SIGHUP);
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    EXPECT_TRUE(logins.WaitAll(deadline));
    EXPECT_TRUE(reads.WaitAll(deadline));
    for (const testsupport::Crowd* crowd : {&logins, &reads}) {
        EXPECT_EQ(crowd->failed(), 0u);
        for (const testsupport::Crowd::Member& m : crowd->members()) EXPECT_EQ(m.status, 200);
    }
    ASSERT_TRUE(waitForLogLine(
        server, "SIGHUP ignored: settings are read only at start; restart to apply new ones"));
    auto after = server.Call("GET", "/api/announcements");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    signal(server, SIGTERM);
    EXPECT_EQ(server.process().Wait(std::chrono::seconds(15)), 0);
    // Signals of one kind may merge while one is pending, so some hang-ups may make one line.
    std::string err = server.process().Stderr();
    std::size_t lines = countLogLines(err, "SIGHUP ignored: ");
    EXPECT_GE(lines, 1u) << err;
    EXPECT_LE(lines, std::size_t{kHangUps}) << err;
    EXPECT_NE(err.find("requests finished, 0 cut off"), std::string::npos) << err;
}

// A datagram socket standing in for the service manager's, by path or abstract name.
class NotifySocket final {
public:
    explicit NotifySocket(bool abstract) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string tag = "quarn_notify_" + std::to_string(::getpid()) + (abstract ? "a" : "p");
        name_ = abstract ? "@" + tag : ::testing::TempDir() + tag;
        if (!abstract) ::unlink(name_.c_str());
        std::memcpy(addr.sun_path, name_.data(), name_.size());
        if (abstract) addr.sun_path[0] = '\0';
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    }
    ~NotifySocket() {
        ::close(fd_);
        if (name_.front() != '@') ::unlink(name_.c_str());
    }
    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }

    // The next datagram, or nullopt when none comes within the limit.
    std::optional<std::string> Next(std::chrono::milliseconds limit) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
        char buf[512];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

    // Datagrams until one equals `state`; the ones before it are kept in `before`.
    bool WaitFor(const std::string& state, std::vector<std::string>* before = nullptr) {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            std::optional<std::string> got = Next(std::chrono::milliseconds(500));
            if (got == state) return true;
            if (got && before) before->push_back(*got);
        }
        return false;
    }

private:
    int fd_ = -1;
    std::string name_;
    bool bound_ = false;
};

// READY=1 once the port serves and nothing before it; WATCHDOG=1 while it runs when the manager
// asks for it; STOPPING=1 when a stop begins.
TEST_F(StopTest, TheServiceManagerHearsReadyWatchdogAndStopping) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract socket" : "socket path");
        NotifySocket manager(abstract);
        ASSERT_TRUE(manager.bound());
        Env env = serverEnv();
        env["NOTIFY_SOCKET"] = manager.name();
        env["WATCHDOG_USEC"] = "200000";
        ApiServer server(env);
        ASSERT_TRUE(server.listening()) << server.process().Stderr();
        std::optional<std::string> first = manager.Next(std::chrono::seconds(10));
        ASSERT_EQ(first, "READY=1");
        EXPECT_TRUE(manager.WaitFor("WATCHDOG=1"));
        EXPECT_TRUE(manager.WaitFor("WATCHDOG=1"));
        signal(server, SIGTERM);
        std::vector<std::string> before;
        EXPECT_TRUE(manager.WaitFor("STOPPING=1", &before));
        for (const std::string& d : before) EXPECT_EQ(d, "WATCHDOG=1");
        EXPECT_EQ(server.process().Wait(std::chrono::seconds(15)), 0);
    }
}

// A watchdog interval meant for another process is not ours to answer.
TEST_F(StopTest, AWatchdogForAnotherProcessIsNotAnswered) {
    NotifySocket manager(false);
    ASSERT_TRUE(manager.bound());
    Env env = serverEnv();
    env["NOTIFY_SOCKET"] = manager.name();
    env["WATCHDOG_USEC"] = "100000";
    env["WATCHDOG_PID"] = "1";
    ApiServer server(env);
    ASSERT_TRUE(server.listening()) << server.process().Stderr();
    EXPECT_EQ(manager.Next(std::chrono::seconds(10)), "READY=1");
    // Ten intervals of the watchdog asked for pass without a word.
    EXPECT_EQ(manager.Next(std::chrono::milliseconds(1000)), std::nullopt);
    signal(server, SIGTERM);
    EXPECT_EQ(manager.Next(std::chrono::seconds(10)), "STOPPING=1");
    EXPECT_EQ(server.process().Wait(std::chrono::seconds(15)), 0);
}

// A MariaDB that stops answering: a signal during start-up ends the process at once with its
// line, and a request waiting on it when the stop begins is cut off at the time limit.
TEST_F(StopTest, AFrozenDatabaseNeverHoldsTheStopPastItsLimit) {
    testsupport::PrivateMariaDB db;
    ASSERT_TRUE(db.up());
    db.Sql("CREATE DATABASE quarn_stop CHARACTER SET utf8mb4");
    Env env = testsupport::ServerEnv("quarn_stop", redis_->addr(), testsupport::FreePort());
    env["DB_HOST"] = "127.0.0.1";
    env["DB_PORT"] = std::to_string(db.port());
    env["DB_USER"] = "root";
    env["DB_PASSWORD"] = "";
    env["SHUTDOWN_TIMEOUT"] = "1";
    {
        SCOPED_TRACE("during start-up");
        ASSERT_TRUE(db.Freeze());
        testsupport::Process starting({QUARN_BINARY}, env);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // stuck connecting
        ASSERT_TRUE(starting.Signal(SIGTERM));
        EXPECT_EQ(starting.Wait(std::chrono::seconds(3)), 1);
        EXPECT_TRUE(hasLogLine(starting.Stderr(), "stopped by SIGTERM during start-up"))
            << starting.Stderr();
        db.Thaw();
    }
    const std::uint16_t ops_port = testsupport::FreePort();
    env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(ops_port);
    ApiServer server(env);
    ASSERT_TRUE(server.listening()) << server.process().Stderr();
    auto readiness = [ops_port] { return askReadiness(ops_port); };
    {
        // Readiness fails within a second or so of MySQL stopping, and comes back with it.
        SCOPED_TRACE("readiness");
        ASSERT_TRUE(db.Freeze());
        auto asked = Clock::now();
        std::optional<RawReply> frozen = readiness();
        ASSERT_TRUE(frozen);
        EXPECT_EQ(frozen->status, 503);
        EXPECT_EQ(frozen->body, R"({"mysql":"timeout","redis":"ok"})");
        EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
        db.Thaw();
        std::optional<RawReply> thawed;
        for (int i = 0; i < 30; ++i) {
            thawed = readiness();
            if (thawed && thawed->status == 200) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(thawed);
        EXPECT_EQ(thawed->status, 200);
    }
    ASSERT_TRUE(db.Freeze());
    RawClient waiting(server.port(), 10000);
    ASSERT_TRUE(waiting.Send("GET /api/download/info HTTP/1.1\r\nHost: t\r\n\r\n"));
    settle();
    auto signalled = Clock::now();
    signal(server, SIGTERM);
    EXPECT_EQ(server.process().Wait(std::chrono::seconds(10)), 1);
    EXPECT_LE(Clock::now() - signalled, std::chrono::seconds(4));
    EXPECT_TRUE(waiting.PeerCloses());
    std::string err = server.process().Stderr();
    EXPECT_TRUE(hasLogLine(err, "graceful stop: 0 requests finished, 1 cut off")) << err;
    db.Thaw();
}

}  // namespace
