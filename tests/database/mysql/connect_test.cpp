/*
 * Checks what a version string says about a server, what opening a handle reports when the server
 * cannot be used, and which character set a session ends up with. The first test only compares
 * strings. The second makes throwaway accounts through the admin handle, then tries each bad set
 * of options twice, through the pooled handle and through a bare connection, and wants the same
 * words from both. The last one reads session variables over the fixture's handle.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "database/mysql/types.h"
#include "db_fixture.h"
#include "support/process.h"

namespace {

using Table = std::vector<std::vector<std::string>>;

// The rows sit on both sides of each boundary: 5.5 against 5.6 for fractional seconds, MariaDB
// 10.4 against 10.5 for RETURNING. Two rows guard the comparison itself: 9.10.0 has a minor above
// 5 but too low a major, and 11.4.2 has a minor below 5 but a higher major, so major must be
// compared first.
TEST(TraitsOfVersion, FractionsAndReturningFollowTheServerVersion) {
    struct Case {
        std::string_view version;
        bool fractional_seconds;
        bool returning;
    };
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

// Open is start-up's first contact with the server: its error is what the operator reads, in the
// words a single connection gives.
TEST(DBOpen, ReportsWhyTheServerCannotBeUsed) {
    // Accounts belong to the whole server, not to a database, so the process id keeps parallel
    // runs from dropping each other's user.
    std::string suffix = std::to_string(getpid());
    std::string user = "quarn_pw_" + suffix;
    // Clears accounts that an earlier process with the same id may have left when it ended before
    // its own DROP USER.
    dbtest::MustExec(dbtest::Admin(),
                     "DROP USER IF EXISTS '" + user + "'@'%', '" + user + "'@'localhost'");
    dbtest::MustExec(dbtest::Admin(), "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'right'");
    dbtest::MustExec(dbtest::Admin(),
                     "CREATE USER '" + user + "'@'localhost' IDENTIFIED BY 'right'");

    database::MySQLOptions base = dbtest::ServerOptions("quarn");
    struct Case {
        std::string name;
        database::MySQLOptions options;
        std::string error_prefix;
    };
    std::vector<Case> cases = {
        {"closed port", base, "Error 2002: Can't connect to server on '" + base.host + "'"},
        {"wrong password", base,
         "Error 1045 (28000): Access denied for user '" + user +
             "'@'localhost' (using password: "
             "YES)"},
        {"unknown database", base,
         "Error 1049 (42000): Unknown database 'quarn_absent_" + suffix + "'"},
        {"port not a number", base, "invalid port \"33o6\""},
    };
    // The changes below address the cases by position, so a case inserted into the list above
    // shifts these indexes.
    cases[0].options.port = std::to_string(testsupport::FreePort());  // nobody listens
    cases[1].options.user = user;
    cases[1].options.password = "wrong";
    cases[2].options.database = "quarn_absent_" + suffix;
    cases[3].options.port = "33o6";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the handle because the log's sink points into it and must outlive the
        // handle.
        dbtest::Captured captured;
        auto db = dbtest::Open(c.options, captured.Log());
        ASSERT_FALSE(db.ok());
        EXPECT_EQ(db.error().message.substr(0, c.error_prefix.size()), c.error_prefix);
        // A failed open reaches the caller as an error and leaves no entry in the statement log.
        EXPECT_TRUE(captured.Take().empty());
        asio::io_context io;
        auto bare = asynctest::Complete(io, database::MySQLConn::Connect(io, c.options));
        ASSERT_FALSE(bare.ok());
        // The prefix above pins the wording, while this compares the full text, so the pool may
        // not wrap or reword what the connection said.
        EXPECT_EQ(bare.error().message, db.error().message);
    }

    database::MySQLOptions right = base;
    right.user = user;
    right.password = "right";
    // The new account has no grants, so it can log in but could not enter a named default
    // database.
    right.database = "";
    auto opened = dbtest::Open(right);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    EXPECT_NE((*opened)->db().Version().find("MariaDB"), std::string::npos)
        << (*opened)->db().Version();
    EXPECT_TRUE((*opened)->db().Server().returning) << "the test server is MariaDB 10.5 or later";
    dbtest::MustExec(dbtest::Admin(), "DROP USER '" + user + "'@'%', '" + user + "'@'localhost'");
}

class PoolTest : public dbtest::DatabaseTest {};

// These are session variables, which the connection has to set; the character set given when the
// test database was created does not decide them.
TEST_F(PoolTest, EveryConnectionSpeaksUtf8mb4) {
    EXPECT_EQ(dbtest::Rows(handle(),
                           "SELECT @@character_set_client, @@character_set_connection, "
                           "@@character_set_results, @@collation_connection",
                           4),
              (Table{{"utf8mb4", "utf8mb4", "utf8mb4", "utf8mb4_general_ci"}}));
}

}  // namespace
