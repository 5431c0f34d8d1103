// The server under load and faults: a burst of connections that all need the database, and a
// database that stops answering for a while. Each request is answered, none waits for good, and
// what does not need the database goes on meanwhile.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/api_server.h"
#include "support/crowd.h"
#include "support/private_mariadb.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Crowd;

constexpr char kInfo[] = "GET /api/download/info HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr char kList[] = "GET /api/announcements HTTP/1.1\r\nHost: t\r\n\r\n";

void raiseOwnDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string adminToken(testsupport::ApiServer& server) {
    std::string body = R"({"username":"admin","password":")" +
                       std::string(testsupport::kTestAdminPassword) + R"("})";
    auto r = server.Call("POST", "/api/auth/login", body);
    if (!r || r->status != 200) return {};
    simdjson::dom::parser parser;
    std::string_view token;
    if (parser.parse(r->body)["token"].get(token) != simdjson::SUCCESS) return {};
    return std::string(token);
}

// One MariaDB for the suite that it may freeze, and that takes few connections, as a small
// server does: a server that opened a connection per waiting request would run out of them.
class LoadFaults : public ::testing::Test {
protected:
    static constexpr int kMaxConns = 4;
    static constexpr int kLoops = 12;

    static void SetUpTestSuite() {
        raiseOwnDescriptorLimit();
        db_ = new testsupport::PrivateMariaDB({"--max-connections=20"});
        if (db_->up()) db_->Sql("CREATE DATABASE quarn_load CHARACTER SET utf8mb4");
    }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }

    // The server on the suite's MariaDB, with a Redis of its own.
    static testsupport::Env env(const testsupport::RedisServer& redis) {
        testsupport::Env env =
            testsupport::ServerEnv("quarn_load", redis.addr(), testsupport::FreePort());
        env["DB_HOST"] = "127.0.0.1";
        env["DB_PORT"] = std::to_string(db_->port());
        env["DB_USER"] = "root";
        env["DB_PASSWORD"] = "";
        env["DB_MAX_CONNS"] = std::to_string(kMaxConns);
        // More loops than connections, on any machine: the limit holds for all of them together.
        env["WORKER_THREADS"] = std::to_string(kLoops);
        return env;
    }

    static testsupport::PrivateMariaDB* db_;
};

testsupport::PrivateMariaDB* LoadFaults::db_ = nullptr;

// 400 reads sent while MariaDB is stopped for 8 s: they wait without holding the server, which
// meanwhile answers what needs no database at once; once it thaws all 400 are answered within
// moments, and the server holds no more threads or descriptors than its bounded pool explains.
TEST_F(LoadFaults, FrozenDatabaseHoldsNothingButTheRequestsThatNeedIt) {
    ASSERT_TRUE(db_->up());
    testsupport::RedisServer redis;
    testsupport::ApiServer server(env(redis));
    ASSERT_TRUE(server.listening()) << server.process().Stderr();
    const int pid = server.process().pid();

    std::string token = adminToken(server);
    ASSERT_FALSE(token.empty());
    auto before = server.Send(kInfo);
    ASSERT_TRUE(before);
    const std::size_t threads = testsupport::Threads(pid);
    const std::size_t descriptors = testsupport::OpenDescriptors(pid);

    ASSERT_TRUE(db_->Freeze());
    const auto frozen = Crowd::Clock::now();
    std::optional<Crowd> waiting;
    waiting.emplace(server.port(), 400, kInfo);
    EXPECT_EQ(waiting->failed(), 0u);

    // What needs no database is answered at once: a missing route, and a guarded request whose
    // session lives in Redis.
    std::this_thread::sleep_for(1s);
    {
        SCOPED_TRACE("while MariaDB is frozen");
        auto start = Crowd::Clock::now();
        auto missing = server.Send("GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n");
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->status, 404);
        auto logout = server.Call("POST", "/api/auth/logout", "", token);
        ASSERT_TRUE(logout);
        EXPECT_EQ(logout->status, 200);
        auto revoked = server.Call("POST", "/api/auth/logout", "", token);
        ASSERT_TRUE(revoked);
        EXPECT_EQ(revoked->status, 401);
        // A loop held by the frozen database would answer none of these for 7 more seconds.
        EXPECT_LT(Crowd::Clock::now() - start, 2s);
        EXPECT_EQ(waiting->answered(), 0u);
    }

    std::this_thread::sleep_until(frozen + 8s);
    db_->Thaw();
    const auto thawed = Crowd::Clock::now();
    ASSERT_TRUE(waiting->WaitAll(thawed + 10s))
        << waiting->answered() << " of 400 answered, " << waiting->failed() << " failed";
    auto last = thawed;
    for (const Crowd::Member& m : waiting->members()) {
        EXPECT_EQ(m.status, before->status);
        last = std::max(last, m.answered_at);
    }
    // Within a second once the database answers again; the rest is room for a loaded machine.
    EXPECT_LT(last - thawed, 3s);

    // Nothing is left behind once the clients are gone: the threads are those of before, and
    // beyond the descriptors of before only the pool's bounded connections may stay open.
    waiting.reset();
    auto settle = Crowd::Clock::now() + 5s;
    // Each pooled connection holds two: the client library's socket and the server's watch of it.
    const std::size_t pooled = kMaxConns * 2;
    while (testsupport::OpenDescriptors(pid) > descriptors + pooled &&
           Crowd::Clock::now() < settle) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_LE(testsupport::OpenDescriptors(pid), descriptors + pooled);
    EXPECT_EQ(testsupport::Threads(pid), threads);
}

// 2,000 connections at once, each with a read that needs the database: every one is answered
// with the list, and MariaDB never sees more sessions at once than the pool's limit (and the
// mariadb client that asks), whatever the number of loops: the start-up checks close their
// session before the pool opens any.
TEST_F(LoadFaults, BurstOfConnectionsIsAnsweredWithinTheConnectionLimit) {
    ASSERT_TRUE(db_->up());
    testsupport::RedisServer redis;
    db_->Sql("FLUSH STATUS");
    testsupport::ApiServer server(env(redis));
    ASSERT_TRUE(server.listening()) << server.process().Stderr();

    Crowd burst(server.port(), 2000, kList);
    EXPECT_EQ(burst.failed(), 0u);
    EXPECT_TRUE(burst.WaitAll(Crowd::Clock::now() + 60s))
        << burst.answered() << " of 2000 answered, " << burst.failed() << " failed";
    for (const Crowd::Member& m : burst.members()) {
        if (m.status != 200) {
            ADD_FAILURE() << "status " << m.status << ": " << m.in.substr(0, 300);
            break;
        }
    }
    EXPECT_EQ(server.process().Stderr().find("Too many connections"), std::string::npos);
    std::string used = db_->Sql("SHOW GLOBAL STATUS LIKE 'Max_used_connections'");
    EXPECT_LE(std::stoi(used.substr(used.find('\t') + 1)), kMaxConns + 1) << used;
}

}  // namespace
