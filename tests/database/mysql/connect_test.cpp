/*
 * Tests how a handle reaches the server: what a version string says about its abilities, how a
 * failed open is reported, and how the connection pool grows, shrinks and recovers. The version
 * test needs no server, while the others change accounts or kill sessions through the separate
 * admin handle. The pool tests compare two views of the same connections, the handle's own idle
 * count and the server's session list for the test database. That list can lag behind the client,
 * so it is polled where a count is expected.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "database/mysql/mysql.h"
#include "db_fixture.h"
#include "support/process.h"

namespace {

using Table = std::vector<std::vector<std::string>>;

TEST(TraitsOfVersion, FractionsAndReturningFollowTheServerVersion) {
    struct Case {
        std::string_view version;
        bool fractional_seconds;
        bool returning;
    };
    // The rows sit on both sides of each limit: fractional seconds between 5.5 and 5.6, RETURNING
    // between MariaDB 10.4 and 10.5. 10.11 must count as later than 10.5, which a comparison as
    // text would get wrong. 9.10.0 must not pass just because its minor number 10 exceeds 5, as
    // its major number is below 10.
    for (const Case& c : std::initializer_list<Case>{
             {"8.0.36", true, false},
             {"5.7.44-log", true, false},
             {"5.6.51", true, false},
             {"5.5.62", false, false},
             {"5.1.73", false, false},
             {"10.11.6-MariaDB", true, true},
             {"10.5.0-MariaDB-1:10.5.0+maria~focal", true, true},
             {"10.4.32-MariaDB", true, false},
             {"11.4.2-MariaDB-log", true, true},
             {"9.10.0-MariaDB", true, false},
         }) {
        SCOPED_TRACE(c.version);
        database::ServerTraits t = database::TraitsOfVersion(c.version);
        EXPECT_EQ(t.fractional_seconds, c.fractional_seconds);
        EXPECT_EQ(t.returning, c.returning);
    }
}

TEST(ConnectMySQL, ReportsWhyTheServerCannotBeUsed) {
    std::string suffix = std::to_string(getpid());
    std::string user = "quarn_pw_" + suffix;
    // Process ids recur, and accounts left under this name would make the CREATE USER statements
    // fail.
    dbtest::MustExec(dbtest::Admin(),
                     "DROP USER IF EXISTS '" + user + "'@'%', '" + user + "'@'localhost'");
    // The server prefers the account with the most specific host. With '%' alone, an anonymous
    // 'localhost' account, where one exists, would be matched first and the password checked
    // against the wrong account.
    dbtest::MustExec(dbtest::Admin(), "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'right'");
    dbtest::MustExec(dbtest::Admin(),
                     "CREATE USER '" + user + "'@'localhost' IDENTIFIED BY 'right'");

    database::MySQLOptions base = dbtest::ServerOptions("quarn");
    struct Case {
        std::string name;
        database::MySQLOptions options;
        std::string error_prefix;
    };
    // Each case starts as a copy of the working options and gets its one defect below by index, so
    // the order here and those assignments must change together. The texts are prefixes because
    // what follows, such as the host after the opening quote, depends on the environment.
    std::vector<Case> cases = {
        {"closed port", base, "Error 2002: Can't connect to server on '"},
        {"wrong password", base,
         "Error 1045 (28000): Access denied for user '" + user +
             "'@'localhost' (using password: "
             "YES)"},
        {"unknown database", base,
         "Error 1049 (42000): Unknown database 'quarn_absent_" + suffix + "'"},
        {"port not a number", base, "invalid port \"33o6\""},
    };
    cases[0].options.port = std::to_string(testsupport::FreePort());  // nobody listens
    cases[1].options.user = user;
    cases[1].options.password = "wrong";
    cases[2].options.database = "quarn_absent_" + suffix;
    cases[3].options.port = "33o6";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dbtest::Captured captured;
        auto db = database::DB::Open(c.options, captured.Log());
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error().message.substr(0, c.error_prefix.size()), c.error_prefix);
        // A failed open is told through the returned error alone and leaves no entry in the
        // statement log.
        EXPECT_TRUE(captured.Take().empty());
        EXPECT_FALSE(database::ConnectMySQL(c.options).ok());
        // Holds only while nothing earlier in the process has connected successfully, which is why
        // the working ConnectMySQL call comes after the loop.
        EXPECT_EQ(database::ProcessDB(), nullptr);
    }

    // The same account with the correct password gets in, so the refusal above was about the
    // password and not a missing account. The database is left empty because a new account has no
    // privileges on any, and naming one would be refused.
    database::MySQLOptions right = base;
    right.user = user;
    right.password = "right";
    right.database = "";
    EXPECT_TRUE(database::DB::Open(right).ok());
    ASSERT_TRUE(database::ConnectMySQL(base).ok());
    EXPECT_NE(database::ProcessDB(), nullptr);
    dbtest::MustExec(dbtest::Admin(), "DROP USER '" + user + "'@'%', '" + user + "'@'localhost'");
}

class PoolTest : public dbtest::DatabaseTest {
protected:
    std::vector<std::string> serverConnections() { return dbtest::Sessions(name_); }

    // Waits until the server shows `n` sessions on the test database.
    bool waitForConnections(std::size_t n) {
        // Up to 100 looks 20 ms apart, about two seconds in all. The server removes a session from
        // its list some time after the client closes it or a KILL marks it, so a single look could
        // still count it.
        for (int i = 0; i < 100; ++i) {
            if (serverConnections().size() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Runs a statement for its status alone and drops the rows. Exactly one column is declared, so
    // the statement must select one value.
    common::Status query(std::string_view sql) {
        constexpr database::FieldType kOne[] = {database::FieldType::kText};
        auto r = db().Query(
            {sql}, kOne, [](const database::Row&) {}, std::source_location::current());
        if (!r.ok()) return r.error();
        return common::Ok();
    }
};

TEST_F(PoolTest, EveryConnectionSpeaksUtf8mb4) {
    EXPECT_EQ(dbtest::Rows(db(),
                           "SELECT @@character_set_client, @@character_set_connection, "
                           "@@character_set_results, @@collation_connection",
                           4),
              (Table{{"utf8mb4", "utf8mb4", "utf8mb4", "utf8mb4_general_ci"}}));
}

TEST_F(PoolTest, ABurstOpensWhatItNeedsAndTwoStayIdle) {
    // Each statement keeps its connection busy for 0.4 s, so eight that overlap need eight
    // connections at once.
    constexpr int kConcurrent = 8;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kConcurrent; ++i) {
        threads.emplace_back([&] {
            if (!query("SELECT SLEEP(0.4)").ok()) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failures.load(), 0);
    // One after another they would take 3.2 s; no connection limit means they overlap.
    EXPECT_LT(elapsed, std::chrono::seconds(2));
    // Checked right after the joins, so a connection must be back in the pool or closed by the
    // time its query returns. Of the eight, two are kept and six closed.
    EXPECT_EQ(db().IdleCount(), 2u);
    EXPECT_TRUE(waitForConnections(2)) << serverConnections().size() << " sessions";
}

TEST_F(PoolTest, ConnectionsTheServerDroppedAreReplaced) {
    ASSERT_TRUE(query("SELECT 1").ok());
    // The idle connection must exist before the kill, or the next query would simply open a new
    // one and prove nothing about replacement.
    ASSERT_EQ(db().IdleCount(), 1u);
    for (const std::string& id : serverConnections()) {
        dbtest::MustExec(dbtest::Admin(), "KILL CONNECTION " + id);
    }
    // KILL only marks the session. Waiting until it is gone makes sure that the next query meets a
    // closed connection.
    ASSERT_TRUE(waitForConnections(0));
    EXPECT_TRUE(query("SELECT 1").ok()) << "an idle connection closed by the server was reused";

    // Written by the thread and read only after join, so it needs no lock.
    common::Status busy = common::Ok();
    std::thread sleeper([&] { busy = query("SELECT SLEEP(30)"); });
    Table sleeping;
    // Finds the session by its exact statement text, since the kill must hit it while the
    // statement runs. The literal in the query has to stay identical to the one the thread sends.
    for (int i = 0; i < 100 && sleeping.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sleeping = dbtest::Rows(dbtest::Admin(),
                                "SELECT id FROM information_schema.processlist WHERE db = ? AND "
                                "info = 'SELECT SLEEP(30)'",
                                1, {name_});
    }
    ASSERT_EQ(sleeping.size(), 1u);
    dbtest::MustExec(dbtest::Admin(), "KILL CONNECTION " + sleeping[0][0]);
    sleeper.join();
    // Unlike a connection that died while idle, one lost in the middle of a statement is reported
    // to the caller, and the statement is not quietly run again.
    EXPECT_FALSE(busy.ok());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(query("SELECT 1").ok()) << "a connection killed in use was reused";
    }
}

}  // namespace
