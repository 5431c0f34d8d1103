// The start-up sequence of the real binary: its lines, its fatal exits and its first replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <string>

#include "support/api_server.h"
#include "support/services.h"

namespace {

using testsupport::ApiServer;
using testsupport::Env;
using testsupport::Process;
using testsupport::RedisServer;

// Starts the server binary as a child process and judges it from outside, by its exit status, its
// two output streams, its replies and what it leaves in MySQL and Redis. A test that expects the
// process to end goes through runToExit; one that expects it to serve builds an ApiServer and
// asserts listening() before it sends anything. Both take their settings from baseEnv, with the
// test's own values written over them. The tests share one database and one Redis server, so a
// test that depends on which tables exist calls FreshDatabase itself first.
constexpr char kDatabase[] = "api_startup";

class StartupTest : public ::testing::Test {
protected:
    // Runs once, before the first test. The Redis server has to exist before baseEnv is called,
    // because baseEnv dereferences redis_ to get the address.
    static void SetUpTestSuite() {
        testsupport::FreshDatabase(kDatabase);
        redis_ = new RedisServer();
    }
    static void TearDownTestSuite() {
        delete redis_;
        redis_ = nullptr;
    }

    // Asks for a free port on each call, so two calls may give two different ports. A test that
    // needs the same port twice has to keep one Env and use it again, as the second-listener test
    // does.
    static Env baseEnv() {
        return testsupport::ServerEnv(kDatabase, redis_->addr(), testsupport::FreePort());
    }

    // Runs the binary to its end; it must end within the limit.
    static int runToExit(const Env& env,
                         std::string* err,
                         std::string* out = nullptr,
                         const std::vector<std::string>& args = {}) {
        // The path of the binary goes first, as argv[0]; with no args the process gets no
        // arguments and makes a normal start.
        std::vector<std::string> argv = {QUARN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        Process p(argv, env);
        // The streams are read only after the wait, because a process still running could write
        // more. err must not be null, while out may be when the caller has no use for standard
        // output.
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
    // The ^ ties the search to the start of the line, so a stamp further along does not count.
    // Being static, the pattern is compiled once for the whole run.
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    if (!std::regex_search(line, stamp))
        return ::testing::AssertionFailure() << "no stamp: " << line;
    // The stamp is 20 characters: 10 for the date, a space, 8 for the time and a space. The search
    // above has matched them, so position 20 is within the string and compare cannot throw. Only
    // the start of the message is compared, and an empty prefix accepts any message.
    if (line.compare(20, message_prefix.size(), message_prefix) != 0) {
        return ::testing::AssertionFailure() << "line: " << line;
    }
    return ::testing::AssertionSuccess();
}

// Splits at newlines and drops them. A newline at the very end adds no empty element, so "a\nb\n"
// gives two lines; an empty line in the middle is kept, and empty text gives no lines. The line
// counts asserted in the tests rest on this.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline is still taken: end becomes the size, start then passes it
        // and the loop ends.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST_F(StartupTest, FatalLinesEndTheProcessWithStatusOne) {
    // The account exists and has full rights, so in the "wrong password" case the password is the
    // one thing that can be refused.
    testsupport::Sql("",
                     "CREATE USER IF NOT EXISTS 'startup_pw'@'%' IDENTIFIED BY 'right'; "
                     "GRANT ALL ON *.* TO 'startup_pw'@'%'");
    // message_prefix must stand right after the stamp, while must_contain may be anywhere in the
    // line. Where the prefix is empty, only the name of the missing setting is checked.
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
        // Judged before MySQL is contacted: the one line is the fatal one.
        {"port not a number",
         {{"APP_PORT", "notaport"}},
         "failed to listen: invalid address",
         "\":notaport\""},
        {"host not an address",
         {{"APP_HOST", "example.invalid"}},
         "failed to listen: invalid address",
         "example.invalid:"},
        {"operators' port not host:port",
         {{"METRICS_ADDR", "9464"}},
         "METRICS_ADDR 사용 불가 (9464): ",
         "not host:port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Env env = baseEnv();
        // An override replaces the base value. An empty one leaves the setting present but empty,
        // which the binary has to treat as missing for JWT_SECRET and ADMIN_PASSWORD.
        for (const auto& [k, v] : c.overrides) env[k] = v;
        std::string err, out;
        EXPECT_EQ(runToExit(env, &err, &out), 1);
        auto lines = splitLines(err);
        // Has to be an ASSERT, since lines[0] is read next. Exactly one line also shows that no
        // connection was reported before the fatal one.
        ASSERT_EQ(lines.size(), 1u) << err;
        EXPECT_TRUE(isLogLine(lines[0], c.message_prefix));
        EXPECT_NE(lines[0].find(c.must_contain), std::string::npos) << lines[0];
        EXPECT_EQ(out.find("quarn-api"), std::string::npos) << "no banner before a fatal line";
    }
    // The "unknown database" case must fail without creating the database it was given.
    EXPECT_EQ(testsupport::Sql("", "SHOW DATABASES LIKE 'no_such_db'"), "");
}

TEST_F(StartupTest, RedisFailureComesAfterTheTablesExist) {
    // A second Redis server that asks for a password; the suite's shared one is left as it is for
    // the other tests.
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
        // Emptied for each case, so the tables found at the end were made by this run and not by
        // the one before.
        testsupport::FreshDatabase(kDatabase);
        Env env = baseEnv();
        env["REDIS_ADDR"] = c.addr;
        env["REDIS_PASSWORD"] = c.password;
        std::string err;
        EXPECT_EQ(runToExit(env, &err), 1);
        auto lines = splitLines(err);
        ASSERT_EQ(lines.size(), 2u) << err;
        EXPECT_TRUE(isLogLine(lines[0], "MySQL 연결 성공"));
        // Here must_contain is joined to the prefix, so it has to follow at once: "Redis 연결 실패:
        // NOAUTH" passes, but NOAUTH later in the line would not.
        EXPECT_TRUE(isLogLine(lines[1], "Redis 연결 실패: " + c.must_contain));
        EXPECT_EQ(testsupport::Sql(kDatabase, "SHOW TABLES"), "announcements\ninfos\nusers");
    }
}

TEST_F(StartupTest, MigrationFailureIsNotFatal) {
    testsupport::FreshDatabase(kDatabase);
    // SELECT alone lets the account connect but not create tables, so the start gets past the
    // connection and fails only at the migration.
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
    // Still no tables, which proves that the migration did fail and that the server is listening
    // without it.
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

    // The port is judged before MySQL is contacted, so its fatal line is the only one.
    std::string err, out;
    // The same Env carries the same APP_PORT, and the first server is still in scope and holds it,
    // so the second process cannot bind.
    EXPECT_EQ(runToExit(env, &err, &out), 1);
    auto lines = splitLines(err);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_TRUE(isLogLine(lines[0], "failed to listen: ")) << err;
    EXPECT_EQ(out.find("http://"), std::string::npos) << "no banner without a listener";
}

// Any argument is a question for the binary: it answers and exits, and never serves, even with
// settings that would let it.
TEST_F(StartupTest, CommandLineAnswersAndNeverServes) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_regex;  // the whole of standard output
        std::string err_regex;  // the whole of standard error
    };
    // In this raw string \n reaches the regex as an escape for a newline, and the brackets and
    // bars are escaped to be taken literally.
    const std::string usage = R"(usage: quarn-api \[--version \| --help \| --check-config\]\n)";
    // "--check" is refused although it begins a valid option, so options cannot be shortened. An
    // empty argument still counts as one and gets status 2 instead of a start. The help pattern
    // uses [\s\S]* because a dot does not match a newline.
    const Case cases[] = {
        {{"--version"}, 0, R"(quarn-api \d+\.\d+\.\d+ \(commit [0-9a-z-]+\)\n)", ""},
        {{"--help"}, 0, usage + R"([\s\S]*JWT_SECRET[\s\S]*SHUTDOWN_TIMEOUT[\s\S]*)", ""},
        {{"--check"}, 2, "", usage},
        {{"serve"}, 2, "", usage},
        {{""}, 2, "", usage},
        {{"--version", "--help"}, 2, "", usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " (" + std::to_string(c.args.size()) + " arguments)");
        std::string err, out;
        EXPECT_EQ(runToExit(baseEnv(), &err, &out, c.args), c.status);
        // regex_match needs the whole text to fit, so an empty pattern demands an empty stream.
        EXPECT_TRUE(std::regex_match(out, std::regex(c.out_regex))) << out;
        EXPECT_TRUE(std::regex_match(err, std::regex(c.err_regex))) << err;
    }
    std::string err, out;
    ASSERT_EQ(runToExit(baseEnv(), &err, &out, {"--help"}), 0);
    EXPECT_LE(std::count(out.begin(), out.end(), '\n'), 25) << "one screen";
}

// The check reads the settings as a start would and tries both servers, and changes nothing: no
// table is made, so no account either.
TEST_F(StartupTest, CheckConfigJudgesAStartWithoutChangingAnything) {
    struct Case {
        const char* name;
        Env overrides;
        int status;
        std::vector<std::string> lines;  // each is found in standard error
    };
    const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    // Unlike a start, the check does not end at the first fault: with MySQL down it still reports
    // on Redis, and with required settings empty it still tries MySQL. A warning alone leaves the
    // status at 0.
    const Case cases[] = {
        {"usable", {}, 0, {"ok: MySQL at ", "ok: Redis at ", "configuration ok"}},
        {"a fallback is only a warning",
         {{"HTTP_READ_TIMEOUT", "1m"}},
         0,
         {"warning: HTTP_READ_TIMEOUT=\"1m\" is not a whole number; using 60", "configuration ok"}},
        {"mysql down",
         {{"DB_PORT", closed.substr(10)}},
         1,
         {"error: MySQL at 127.0.0.1:", "ok: Redis at ", "configuration not usable"}},
        {"redis down",
         {{"REDIS_ADDR", closed}},
         1,
         {"ok: MySQL at ", "error: Redis at " + closed, "configuration not usable"}},
        {"required settings missing",
         {{"JWT_SECRET", ""}, {"ADMIN_PASSWORD", ""}},
         1,
         {"error: required settings are empty: JWT_SECRET, ADMIN_PASSWORD", "ok: MySQL at "}},
        {"port unusable",
         {{"APP_PORT", "99999"}},
         1,
         {"error: APP_HOST/APP_PORT: failed to listen: invalid address \":99999\""}},
        {"operators' port unusable",
         {{"METRICS_ADDR", "localhost"}},
         1,
         {"error: METRICS_ADDR \"localhost\": not host:port"}},
        {"proxies unusable",
         {{"TRUSTED_PROXIES", "10.0.0.0/33"}},
         1,
         {"error: TRUSTED_PROXIES \"10.0.0.0/33\": "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FreshDatabase(kDatabase);
        Env env = baseEnv();
        for (const auto& [k, v] : c.overrides) env[k] = v;
        std::string err, out;
        EXPECT_EQ(runToExit(env, &err, &out, {"--check-config"}), c.status) << err;
        // Looks for each text anywhere in standard error, so the order of the lines is not
        // checked.
        for (const std::string& line : c.lines) EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(out, "");
        // Matters most for the "usable" case, where a real start would have made the tables.
        EXPECT_EQ(testsupport::Sql(kDatabase, "SHOW TABLES"), "");
    }
}

// In the JSON format every line of both streams is one object: the start-up lines, a warning,
// the request log; and with the request log off, the reply still carries its id.
TEST_F(StartupTest, JsonLogsAreOneObjectALine) {
    for (const char* request_log : {"all", "off"}) {
        SCOPED_TRACE(request_log);
        testsupport::FreshDatabase(kDatabase);
        Env env = baseEnv();
        env["LOG_FORMAT"] = "json";
        env["REQUEST_LOG"] = request_log;
        env["HTTP_READ_TIMEOUT"] = "1m";
        ApiServer server(env);
        ASSERT_TRUE(server.listening()) << server.process().Stderr();
        auto reply = server.Send(
            "GET /api/announcements HTTP/1.1\r\nHost: t\r\n"
            "X-Request-Id: startup-1\r\n\r\n");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Header("X-Request-Id"), "startup-1");
        // The server is stopped and waited for before its streams are split, so that the last
        // lines are there and none is cut short.
        ASSERT_TRUE(server.process().Signal(SIGTERM));
        ASSERT_EQ(server.process().Wait(std::chrono::seconds(15)), 0);
        // The delimiter re is needed because the pattern itself contains )" after the list of
        // levels, which would end a plain raw string. The pattern checks the leading fields and
        // the closing brace, not the full JSON grammar.
        const std::regex object(
            R"re(\{"time":"\d{4}-\d\d-\d\dT[^"]+","level":"(info|warn|error)",.*\})re");
        auto err = splitLines(server.process().Stderr());
        ASSERT_GE(err.size(), 4u);
        for (const std::string& line : err) EXPECT_TRUE(std::regex_match(line, object)) << line;
        // The backslashes are part of the text searched for: quotes inside a JSON string are
        // escaped, so "1m" appears in the log as \"1m\".
        EXPECT_NE(err[0].find(R"("level":"warn","msg":"warning: HTTP_READ_TIMEOUT=\"1m\")"),
                  std::string::npos)
            << err[0];
        EXPECT_NE(err[1].find(R"("msg":"MySQL 연결 성공")"), std::string::npos) << err[1];
        // The banner stays as it is; the statement log and the request log are objects too.
        std::vector<std::string> requests;
        for (const std::string& line : splitLines(server.process().Stdout())) {
            if (!line.starts_with("{")) continue;
            EXPECT_TRUE(std::regex_match(line, object)) << line;
            if (line.find(R"("msg":"request")") != std::string::npos) requests.push_back(line);
        }
        // Wrapped in std::string because comparing two const char* would compare addresses, not
        // text.
        if (std::string(request_log) == "off") {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        ASSERT_EQ(requests.size(), 1u) << server.process().Stdout();
        for (const char* field : {R"("route":"/api/announcements")", R"("status":200)",
                                  R"("request_id":"startup-1")", R"("client":"127.0.0.1")"}) {
            EXPECT_NE(requests[0].find(field), std::string::npos) << field << " in " << requests[0];
        }
    }
}

// Each setting not taken as written warns once, before the start-up lines, and the start goes on.
TEST_F(StartupTest, SettingWarningsComeFirstAndTheStartGoesOn) {
    testsupport::FreshDatabase(kDatabase);
    Env env = baseEnv();
    // One bad value gives two warnings: "24h" is not a whole number and falls back to 0, and 0
    // then draws a warning of its own.
    env["JWT_EXPIRY_HOURS"] = "24h";
    // A single space is not empty, so it passes the check that makes an empty secret fatal and is
    // warned about for its length of 1 byte.
    env["JWT_SECRET"] = " ";
    ApiServer server(env);
    ASSERT_TRUE(server.listening()) << server.process().Stderr();
    auto lines = splitLines(server.process().Stderr());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(
        isLogLine(lines[0], "warning: JWT_EXPIRY_HOURS=\"24h\" is not a whole number; using 0"));
    EXPECT_TRUE(
        isLogLine(lines[1], "warning: JWT_EXPIRY_HOURS is 0: tokens are issued already expired"));
    EXPECT_TRUE(
        isLogLine(lines[2], "warning: JWT_SECRET is 1 bytes long; RFC 7518 asks for at least 32"));
    EXPECT_TRUE(isLogLine(lines[3], "MySQL 연결 성공"));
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
    // One worker thread means one loop, so the login has to run on the loop that holds the client
    // opened at start-up.
    env["WORKER_THREADS"] = "1";
    ApiServer server(env);
    ASSERT_TRUE(server.listening()) << server.process().Stderr();
    // Picks sessions by their database. The query itself is sent with an empty database name,
    // which keeps its own session out of the result.
    const std::string sessions = std::string("SELECT id FROM information_schema.processlist ") +
                                 "WHERE db = '" + kDatabase + "' ORDER BY id";
    const std::string after_start = testsupport::Sql("", sessions);
    ASSERT_FALSE(after_start.empty()) << "start-up closed its session";
    // The ids come one to a line, so text without a newline is exactly one session.
    EXPECT_EQ(after_start.find('\n'), std::string::npos) << after_start;
    // The Redis server is shared by the suite, so a client left over from an earlier test would be
    // counted here too.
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
    // The same id as after the start shows that the session was kept, not closed and replaced by a
    // new one.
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
    // The two cases mirror each other, so a mix-up of the limits fails both: the first connection
    // would stay open with its read limit lost, and the second would be cut by the write limit.
    for (const Case& c : {Case{"1", "0", true}, Case{"0", "1", false}}) {
        SCOPED_TRACE(std::string("read ") + c.read + ", write " + c.write);
        testsupport::FreshDatabase(kDatabase);
        Env env = baseEnv();
        env["HTTP_READ_TIMEOUT"] = c.read;
        env["HTTP_WRITE_TIMEOUT"] = c.write;
        ApiServer server(env);
        ASSERT_TRUE(server.listening()) << server.process().Stderr();
        testsupport::RawClient stalled(server.port(), 4000);
        // The head stops inside a header name and its blank line never comes, so there is no
        // complete request to answer and only a time limit can end the connection.
        ASSERT_TRUE(stalled.Send("GET /nothing HTTP/1.1\r\nHo"));
        if (c.cut) {
            EXPECT_TRUE(stalled.PeerCloses());
        } else {
            EXPECT_TRUE(stalled.Quiet(2500));
        }
    }
}

}  // namespace
