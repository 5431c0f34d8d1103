// The start-up sequence of the real binary: its lines, its fatal exits and its first replies.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/api_server.h"
#include "support/services.h"

namespace {

using testsupport::ApiServer;
using testsupport::Env;
using testsupport::Process;
using testsupport::RedisServer;

constexpr char kDatabase[] = "api_startup";

class StartupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::FreshDatabase(kDatabase);
        redis_ = new RedisServer();
    }
    static void TearDownTestSuite() {
        delete redis_;
        redis_ = nullptr;
    }

    static Env baseEnv() {
        return testsupport::ServerEnv(kDatabase, redis_->addr(), testsupport::FreePort());
    }

    // Runs the binary to its end; it must end within the limit.
    static int runToExit(const Env& env, std::string* err, std::string* out = nullptr) {
        Process p({QUARN_BINARY}, env);
        int status = p.Wait(std::chrono::seconds(30));
        *err = p.Stderr();
        if (out) *out = p.Stdout();
        return status;
    }

    static RedisServer* redis_;
};

RedisServer* StartupTest::redis_ = nullptr;

// "YYYY/MM/DD HH:MM:SS " then the message, one line.
::testing::AssertionResult isLogLine(const std::string& line, const std::string& message_prefix) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    if (!std::regex_search(line, stamp))
        return ::testing::AssertionFailure() << "no stamp: " << line;
    if (line.compare(20, message_prefix.size(), message_prefix) != 0) {
        return ::testing::AssertionFailure() << "line: " << line;
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST_F(StartupTest, FatalLinesEndTheProcessWithStatusOne) {
    testsupport::Sql("",
                     "CREATE USER IF NOT EXISTS 'startup_pw'@'%' IDENTIFIED BY 'right'; "
                     "GRANT ALL ON *.* TO 'startup_pw'@'%'");
    struct Case {
        const char* name;
        Env overrides;
        std::string message_prefix;
        std::string must_contain;
    };
    const std::string closed_port = std::to_string(testsupport::FreePort());
    const Case cases[] = {
        {"mysql down", {{"DB_PORT", closed_port}}, "MySQL 연결 실패: ", "Error 2002"},
        {"wrong password",
         {{"DB_USER", "startup_pw"}, {"DB_PASSWORD", "wrong"}},
         "MySQL 연결 실패: ",
         "Error 1045 (28000): "},
        {"unknown database",
         {{"DB_NAME", "no_such_db"}},
         "MySQL 연결 실패: ",
         "Error 1049 (42000): "},
        {"no secret", {{"JWT_SECRET", ""}}, "", "JWT_SECRET"},
        {"no admin password", {{"ADMIN_PASSWORD", ""}}, "", "ADMIN_PASSWORD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Env env = baseEnv();
        for (const auto& [k, v] : c.overrides) env[k] = v;
        std::string err, out;
        EXPECT_EQ(runToExit(env, &err, &out), 1);
        auto lines = splitLines(err);
        ASSERT_EQ(lines.size(), 1u) << err;
        EXPECT_TRUE(isLogLine(lines[0], c.message_prefix));
        EXPECT_NE(lines[0].find(c.must_contain), std::string::npos) << lines[0];
        EXPECT_EQ(out.find("quarn-api"), std::string::npos) << "no banner before a fatal line";
    }
    EXPECT_EQ(testsupport::Sql("", "SHOW DATABASES LIKE 'no_such_db'"), "");
}

TEST_F(StartupTest, RedisFailureComesAfterTheTablesExist) {
    RedisServer guarded("s3cret");
    struct Case {
        const char* name;
        std::string addr;
        std::string password;
        std::string must_contain;
    };
    const Case cases[] = {
        {"redis down", "127.0.0.1:" + std::to_string(testsupport::FreePort()), "", ""},
        {"password missing", guarded.addr(), "", "NOAUTH"},
        {"password wrong", guarded.addr(), "wrong", "failed to authenticate: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FreshDatabase(kDatabase);
        Env env = baseEnv();
        env["REDIS_ADDR"] = c.addr;
        env["REDIS_PASSWORD"] = c.password;
        std::string err;
        EXPECT_EQ(runToExit(env, &err), 1);
        auto lines = splitLines(err);
        ASSERT_EQ(lines.size(), 2u) << err;
        EXPECT_TRUE(isLogLine(lines[0], "MySQL 연결 성공"));
        EXPECT_TRUE(isLogLine(lines[1], "Redis 연결 실패: " + c.must_contain));
        EXPECT_EQ(testsupport::Sql(kDatabase, "SHOW TABLES"), "announcements\ninfos\nusers");
    }
}

TEST_F(StartupTest, MigrationFailureIsNotFatal) {
    testsupport::FreshDatabase(kDatabase);
    testsupport::Sql("",
                     "CREATE USER IF NOT EXISTS 'startup_ro'@'%' IDENTIFIED BY 'ro'; "
                     "GRANT SELECT ON *.* TO 'startup_ro'@'%'");
    Env env = baseEnv();
    env["DB_USER"] = "startup_ro";
    env["DB_PASSWORD"] = "ro";
    ApiServer server(env);
    ASSERT_TRUE(server.listening()) << server.process().Stderr();
    auto lines = splitLines(server.process().Stderr());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(isLogLine(lines[0], "MySQL 연결 성공"));
    EXPECT_TRUE(isLogLine(lines[1], "Redis 연결 성공"));
    EXPECT_EQ(testsupport::Sql(kDatabase, "SHOW TABLES"), "");
}

TEST_F(StartupTest, ServesAndRefusesASecondListenerOnTheSamePort) {
    testsupport::FreshDatabase(kDatabase);
    Env env = baseEnv();
    ApiServer server(env);
    ASSERT_TRUE(server.listening()) << server.process().Stderr();
    auto reply = server.Call("GET", "/nothing");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "Cannot GET /nothing");
    EXPECT_NE(server.process().Stdout().find("http://127.0.0.1:" + env["APP_PORT"]),
              std::string::npos);

    std::string err, out;
    EXPECT_EQ(runToExit(env, &err, &out), 1);
    auto lines = splitLines(err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(isLogLine(lines.back(), "failed to listen: ")) << err;
    EXPECT_TRUE(isLogLine(lines[0], "MySQL 연결 성공"));
    EXPECT_EQ(out.find("http://"), std::string::npos) << "no banner without a listener";
}

// The clients of the server in Redis's list, without the one that asks for it.
std::vector<std::string> redisClients(const RedisServer& redis) {
    std::vector<std::string> ids;
    for (const std::string& line : splitLines(redis.Cli("CLIENT LIST"))) {
        if (line.find("cmd=client") != std::string::npos) continue;
        ids.push_back(line.substr(0, line.find(' ')));  // "id=N"
    }
    return ids;
}

// Start-up speaks to MySQL and Redis over the request path's own pools: with room for one MySQL
// connection, the session start-up leaves is the one requests then use; Redis sees one client,
// which a login on the same loop then uses (a loop with none idle of its own would open one while
// the bound allows).
TEST_F(StartupTest, StartUpsConnectionsAreTheOnesRequestsUse) {
    testsupport::FreshDatabase(kDatabase);
    Env env = baseEnv();
    env["DB_MAX_CONNS"] = "1";
    env["WORKER_THREADS"] = "1";
    ApiServer server(env);
    ASSERT_TRUE(server.listening()) << server.process().Stderr();
    const std::string sessions = std::string("SELECT id FROM information_schema.processlist ") +
                                 "WHERE db = '" + kDatabase + "' ORDER BY id";
    const std::string after_start = testsupport::Sql("", sessions);
    ASSERT_FALSE(after_start.empty()) << "start-up closed its session";
    EXPECT_EQ(after_start.find('\n'), std::string::npos) << after_start;
    const std::vector<std::string> redis_after_start = redisClients(*redis_);
    EXPECT_EQ(redis_after_start.size(), 1u);

    auto reply = server.Call("GET", "/api/announcements");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    auto login = server.Call("POST", "/api/auth/login",
                             std::string(R"({"username":"admin","password":")") +
                                 std::string(testsupport::kTestAdminPassword) + R"("})");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 200) << login->body;
    EXPECT_EQ(testsupport::Sql("", sessions), after_start);
    EXPECT_EQ(redisClients(*redis_), redis_after_start);
}

// The read limit reaches the server from the environment, and the write limit beside it does
// not stand in for it: a head that stops is cut after HTTP_READ_TIMEOUT seconds, never with 0.
TEST_F(StartupTest, ReadTimeoutComesFromTheEnvironment) {
    struct Case {
        const char* read;
        const char* write;
        bool cut;
    };
    for (const Case& c : {Case{"1", "0", true}, Case{"0", "1", false}}) {
        SCOPED_TRACE(std::string("read ") + c.read + ", write " + c.write);
        testsupport::FreshDatabase(kDatabase);
        Env env = baseEnv();
        env["HTTP_READ_TIMEOUT"] = c.read;
        env["HTTP_WRITE_TIMEOUT"] = c.write;
        ApiServer server(env);
        ASSERT_TRUE(server.listening()) << server.process().Stderr();
        testsupport::RawClient stalled(server.port(), 4000);
        ASSERT_TRUE(stalled.Send("GET /nothing HTTP/1.1\r\nHo"));
        if (c.cut) {
            EXPECT_TRUE(stalled.PeerCloses());
        } else {
            EXPECT_TRUE(stalled.Quiet(2500));
        }
    }
}

}  // namespace
