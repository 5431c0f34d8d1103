/*
 * Checks the exact text, colour codes included, that failed and slow statements leave in the log,
 * and how failures are sorted into kinds. Plain tests hand the formatter and logger fixed input;
 * fixture tests run real statements and read the captured entries. Taking the entries also empties
 * the capture, so a test clears it before the statement it cares about and then expects exactly
 * one entry. Date and duration vary from run to run, so `Expect` receives the actual entry along
 * with a pattern holding `{date}` and `{ms}`. The call position is captured in `where` beforehand
 * and passed in, which makes the logged position predictable.
 */
#include "database/mysql/statement_log.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "auth/user.h"
#include "database/mysql/migration.h"
#include "database/mysql/mysql_time.h"
#include "database/mysql/record_ops.h"
#include "db_fixture.h"

namespace {

using database::Value;
using dbtest::Expect;
using dbtest::Position;

// Runs during static initialisation, before the tests. The zone is set first because FromLocal
// interprets the parts as local time; without it the instant would depend on the machine's own
// zone.
const common::Time kNoon = [] {
    setenv("TZ", "Asia/Seoul", 1);
    tzset();
    return database::FromLocal({2024, 5, 6, 12, 34, 56, 789});
}();

TEST(DisplayStatement, ShowsEachValueInItsReadableForm) {
    // `kNoon` was built in this zone, so the same zone must be in force when it is turned back
    // into wall-clock text.
    setenv("TZ", "Asia/Seoul", 1);
    tzset();
    std::string hash = "$2a$10$abcdefghijklmnopqrstuv";
    // An empty optional has to show as NULL, just like a Value made from nothing.
    std::optional<common::Time> absent;
    struct Case {
        std::string_view sql;
        std::vector<Value> args;
        std::string_view shown;
    };
    // Trailing zeros of the milliseconds are dropped: 789 - 669 leaves 120, shown as ".12", and
    // 789 - 789 leaves 0, shown with no fraction at all. The largest unsigned value must not turn
    // into -1, and an unset time has its own all-zero form. A value marked secret is replaced as a
    // whole. In the last case one value meets two placeholders, and the second question mark
    // simply stays.
    for (const Case& c : std::initializer_list<Case>{
             {"a = ?", {"O'Brien"}, "a = 'O''Brien'"},
             {"a = ?", {"공지"}, "a = '공지'"},
             {"a = ?", {Value()}, "a = NULL"},
             {"a = ?", {absent}, "a = NULL"},
             {"a = ? OR a = ?", {true, false}, "a = true OR a = false"},
             {"a = ?", {-3}, "a = -3"},
             {"a = ?", {std::numeric_limits<std::uint64_t>::max()}, "a = 18446744073709551615"},
             {"a = ? OR a = ?", {0.1, 0.25}, "a = 0.1 OR a = 0.25"},
             {"a = ?", {kNoon}, "a = '2024-05-06 12:34:56.789'"},
             {"a = ?", {kNoon - std::chrono::milliseconds(669)}, "a = '2024-05-06 12:34:56.12'"},
             {"a = ?", {kNoon - std::chrono::milliseconds(789)}, "a = '2024-05-06 12:34:56'"},
             {"a = ?", {common::Time{}}, "a = '0000-00-00 00:00:00'"},
             {"a = ?", {Value(hash).MarkSecret()}, "a = '<redacted>'"},
             {"a = ? AND b = ?", {7}, "a = 7 AND b = ?"},
         }) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(database::DisplayStatement(c.sql, c.args), c.shown);
    }
}

TEST(StatementLogError, LayoutOfAMessageOutsideAnyStatement) {
    dbtest::Captured captured;
    auto where = std::source_location::current();
    captured.Log().Error(where, "failed to initialize database, got error Error 2013: gone");
    auto entries = captured.Take();
    ASSERT_EQ(entries.size(), 1u);
    // An error outside a statement has no duration, row count or SQL, and uses a plain colour
    // layout different from that of a traced statement.
    EXPECT_EQ(entries[0],
              Expect(entries[0], "\r\n{date} \033[35m" + Position(where) +
                                     "\n\033[0m\033[31m[error] \033[0mfailed to initialize "
                                     "database, got error Error 2013: gone\n"));
}

// A failed lookup logs the name it was given, and anyone can choose that name at the login form.
TEST(StatementLogTrace, TextValuesCannotForgeLinesOrDriveTheTerminal) {
    struct Case {
        std::string_view value;
        std::string_view shown;  // between the quotes
    };
    // Control bytes become `\x` and two hex digits, so a value stays on its own line. U+009B is a
    // control character of two bytes, both escaped; its literal is split because the hex escape
    // would otherwise swallow the 2. `\xea\xb0` is the start of an unfinished three-byte sequence.
    // The backslash is escaped too, so text typed as an escape cannot pass for a real one, while
    // complete printable characters, emoji included, stay readable.
    const Case cases[] = {
        {"x\n2026/12/16 05:30:00 admin 계정 확인 완료: FORGED\x1b[2J",
         "x\\x0a2026/12/16 05:30:00 admin 계정 확인 완료: FORGED\\x1b[2J"},
        {"a\rb", "a\\x0db"},
        {"del\x7f", "del\\x7f"},
        {"csi \xc2\x9b"
         "2J",
         "csi \\xc2\\x9b2J"},
        {"bad \xff\xea\xb0", "bad \\xff\\xea\\xb0"},
        {"C:\\temp", "C:\\x5ctemp"},
        {"O'\x1b", "O''\\x1b"},
        {"관리자 ü 😀", "관리자 ü 😀"},
    };
    const std::string error = "record not found";
    const std::string sql = "SELECT * FROM `users` WHERE `username` = ? LIMIT 1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        dbtest::Captured captured;
        const Value args[] = {c.value};
        auto where = std::source_location::current();
        // The fixed duration makes the text exact: 1234 microseconds print as 1.234ms.
        captured.Log().Trace(where, std::chrono::microseconds(1234), 0, sql, args, &error);
        auto entries = captured.Take();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0],
                  Expect(entries[0], "\r\n{date} \033[31;1m" + Position(where) +
                                         " \033[35;1mrecord not found\n\033[0m\033[33m[1.234ms] "
                                         "\033[34;1m[rows:0]\033[0m SELECT * FROM `users` WHERE "
                                         "`username` = '" +
                                         std::string(c.shown) + "' LIMIT 1\n"));
    }
}

// A server's error can quote the value that caused it, so its message is escaped the same way.
TEST(StatementLogTrace, ErrorMessagesQuotingAValueCannotForgeLines) {
    // The bound value below is a harmless "x", so the escapes expected in the entry can only come
    // from the message. Quotes in the message stay single, since doubling belongs to SQL literals.
    const std::string error =
        "Error 1062 (23000): Duplicate entry 'x\n2026/12/16 05:30:00 FORGED\x1b[2J' for key "
        "'idx_users_username'";
    const std::string sql = "INSERT INTO `users` (`username`) VALUES (?)";
    dbtest::Captured captured;
    const Value args[] = {std::string_view("x")};
    auto where = std::source_location::current();
    captured.Log().Trace(where, std::chrono::microseconds(1234), 0, sql, args, &error);
    auto entries = captured.Take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0],
              Expect(entries[0], "\r\n{date} \033[31;1m" + Position(where) +
                                     " \033[35;1mError 1062 (23000): Duplicate entry "
                                     "'x\\x0a2026/12/16 05:30:00 FORGED\\x1b[2J' for key "
                                     "'idx_users_username'\n\033[0m\033[33m[1.234ms] "
                                     "\033[34;1m[rows:0]\033[0m INSERT INTO `users` (`username`) "
                                     "VALUES ('x')\n"));
}

// Prepares the users table and starts each test with an empty capture.
class StatementLogTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(run(database::Migrate(db(), {database::RecordTraits<auth::User>::table})).ok());
        // Drops whatever the migration logged, so that later counts cover the test's own
        // statements only.
        log_.Take();
    }
};

TEST_F(StatementLogTest, NotFoundLookupIsAnErrorEntryWithNoRows) {
    auto where = std::source_location::current();
    auto r = run(database::First<auth::User>(db(), {"username", "nobody"}, where));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, common::ErrorCode::kNotFound);
    EXPECT_EQ(r.error().message, "record not found");

    auto entries = log_.Take();
    ASSERT_EQ(entries.size(), 1u);
    // The logged SQL shows the whole lookup: the condition on `deleted_at` that hides deleted
    // rows, the order by key and the limit of one. The statement itself succeeded with zero rows,
    // yet it is logged in the error layout.
    EXPECT_EQ(entries[0],
              Expect(entries[0],
                     "\r\n{date} \033[31;1m" + Position(where) +
                         " \033[35;1mrecord not found\n\033[0m\033[33m[{ms}ms] "
                         "\033[34;1m[rows:0]\033[0m SELECT "
                         "`id`,`created_at`,`updated_at`,`deleted_at`,`username`,`password_hash`,"
                         "`role` FROM `users` WHERE `username` = 'nobody' AND `deleted_at` IS NULL "
                         "ORDER BY `id` LIMIT 1\n"));
}

TEST_F(StatementLogTest, FailedWriteShowsQuotesDoubledAndNoPasswordHash) {
    // The expected SQL ends in RETURNING, which the server must support, so a different server is
    // reported here and not as a puzzling text mismatch.
    ASSERT_TRUE(db().Server().returning) << "the test server is a MariaDB of 10.5 or later";
    auth::User user{
        .created_at = kNoon,
        .updated_at = kNoon,
        .username = "O'Brien",
        .password_hash = "$2a$10$abcdefghijklmnopqrstuuJ1oDn1wDMbz3yxCHgwx0HVDk5lZjq6i"};
    // Copied before the insert, so the twin has no key and clashes on the username alone.
    auth::User twin = user;
    ASSERT_TRUE(run(database::Insert(db(), user)).ok());
    // A quick successful insert leaves no entry, so the single entry below belongs to the failure.
    EXPECT_TRUE(log_.Take().empty());

    auto where = std::source_location::current();
    auto r = run(database::Insert(db(), twin, where));
    ASSERT_FALSE(r.ok());
    const std::string error =
        "Error 1062 (23000): Duplicate entry 'O'Brien' for key 'idx_users_username'";
    EXPECT_EQ(r.error().message, error);

    auto entries = log_.Take();
    ASSERT_EQ(entries.size(), 1u);
    // The row count is a dash because a failed statement has none, unlike the 0 of a lookup
    // without a match. The message quotes the name as the server sent it, with one apostrophe,
    // while the SQL doubles it. The role reads 'user' although the record left it empty.
    EXPECT_EQ(entries[0],
              Expect(entries[0],
                     "\r\n{date} \033[31;1m" + Position(where) + " \033[35;1m" + error +
                         "\n\033[0m\033[33m[{ms}ms] \033[34;1m[rows:-]\033[0m INSERT INTO `users` "
                         "(`created_at`,`updated_at`,`deleted_at`,`username`,`password_hash`,"
                         "`role`) VALUES ('2024-05-06 12:34:56.789','2024-05-06 12:34:56.789',"
                         "NULL,'O''Brien','<redacted>','user') RETURNING `id`\n"));
    // The value itself went to the server untouched.
    EXPECT_EQ(dbtest::Rows(handle(), "SELECT username FROM users", 1),
              (std::vector<std::vector<std::string>>{{"O'Brien"}}));
}

TEST(StatementErrorKind, FromTheTextTheLayerFormats) {
    struct Case {
        std::string_view message;
        std::string_view kind;
    };
    // The kind is taken from the number after "Error". 2002 and 2013 are client errors about the
    // connection, and three server numbers have kinds of their own. Another server number, here
    // 1146, falls back to "server". Text without a number gives an empty kind, which includes the
    // not-found message.
    const Case cases[] = {
        {"Error 2002: Can't connect to server on '127.0.0.1' (111)", "connection"},
        {"Error 2013: Lost connection to server during query", "connection"},
        {"Error 1213 (40001): Deadlock found when trying to get lock", "deadlock"},
        {"Error 1205 (HY000): Lock wait timeout exceeded", "lock_timeout"},
        {"Error 1062 (23000): Duplicate entry 'a' for key 'idx'", "duplicate"},
        {"Error 1146 (42S02): Table 'quarn.nothing' doesn't exist", "server"},
        {"record not found", ""},
        {"Error : no number", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(database::conn::ErrorKind(c.message), c.kind);
    }
}

// Statements that failed with the server's or the client's error are told by kind; a lookup
// that found nothing is the caller's judgement, not a failure of the database.
TEST_F(StatementLogTest, FailuresAreToldByKind) {
    std::vector<std::string> kinds;
    // The handler stores a copy of the kind, as a string view need not outlive the call.
    db().OnError([&kinds](std::string_view kind) { kinds.emplace_back(kind); });
    auth::User user{.created_at = kNoon, .updated_at = kNoon, .username = "kinds"};
    ASSERT_TRUE(run(database::Insert(db(), user)).ok());
    // Inserting the same record again breaks the unique username, which gives the first expected
    // kind.
    EXPECT_FALSE(run(database::Insert(db(), user)).ok());
    // This lookup fails for the caller but must add nothing to `kinds`.
    EXPECT_FALSE(run(database::First<auth::User>(db(), {"username", "nobody"})).ok());
    EXPECT_FALSE(
        run(db().Exec({"SELECT 1 FROM no_such_table"}, std::source_location::current())).ok());
    // The handler refers to the local `kinds`, so it is removed before that vector goes out of
    // scope.
    db().OnError({});
    EXPECT_EQ(kinds, (std::vector<std::string>{"duplicate", "server"}));
}

TEST_F(StatementLogTest, UpdateByIDLogsTheColumnsItSetsAndAMissingRowAsNotFound) {
    auth::User user{
        .created_at = kNoon, .updated_at = kNoon, .username = "kim", .password_hash = "h"};
    ASSERT_TRUE(run(database::Insert(db(), user)).ok());
    log_.Take();
    const std::string id = std::to_string(user.id);

    // Too long for the username column, so the update reaches the server and fails there.
    const std::string long_name(101, 'x');
    // The hash is included to show that secrets are hidden in an update as well as in an insert.
    const database::Assign values[] = {{"password_hash", "new-hash"}, {"username", long_name}};
    auto where = std::source_location::current();
    auto failed = run(database::UpdateByID<auth::User>(db(), id, values, where));
    ASSERT_FALSE(failed.ok());
    const std::string error = "Error 1406 (22001): Data too long for column 'username' at row 1";
    EXPECT_EQ(failed.error().message, error);
    auto entries = log_.Take();
    ASSERT_EQ(entries.size(), 1u);
    // The update time is the clock's reading; everything around it is fixed.
    std::smatch now;
    // The capture keeps the quotes, so it can be put straight into the expected text. The match
    // points into `entries[0]`, so it must be used before `entries` is assigned again further
    // down.
    ASSERT_TRUE(std::regex_search(entries[0], now, std::regex("`updated_at`=('[^']+')")));
    EXPECT_EQ(entries[0],
              Expect(entries[0], "\r\n{date} \033[31;1m" + Position(where) + " \033[35;1m" + error +
                                     "\n\033[0m\033[33m[{ms}ms] \033[34;1m[rows:-]\033[0m UPDATE "
                                     "`users` SET `password_hash`='<redacted>',`username`='" +
                                     long_name + "',`updated_at`=" + now[1].str() +
                                     " WHERE `id` = " + id + " AND `deleted_at` IS NULL\n"));

    // The row still exists afterwards but is no longer live, which is enough for the update to
    // miss it.
    ASSERT_TRUE(run(database::SoftDelete<auth::User>(db(), id)).ok());
    const database::Assign role[] = {{"role", "admin"}};
    where = std::source_location::current();
    auto missing = run(database::UpdateByID<auth::User>(db(), id, role, where));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "record not found");
    entries = log_.Take();
    ASSERT_EQ(entries.size(), 1u);
    // The one entry is the lookup that follows the update. The update itself matched no row
    // without an error, so it leaves no entry of its own.
    EXPECT_EQ(entries[0],
              Expect(entries[0],
                     "\r\n{date} \033[31;1m" + Position(where) +
                         " \033[35;1mrecord not found\n\033[0m\033[33m[{ms}ms] "
                         "\033[34;1m[rows:0]\033[0m SELECT "
                         "`id`,`created_at`,`updated_at`,`deleted_at`,`username`,`password_hash`,"
                         "`role` FROM `users` WHERE `id` = " +
                         id + " AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1\n"));
}

TEST_F(StatementLogTest, OnlyStatementsOverTheThresholdAreSlow) {
    // The query returns one column, SLEEP's own result, which is 0 after a full sleep. The rows do
    // not matter here, so they are discarded.
    constexpr database::FieldType kOne[] = {database::FieldType::kUInt64};
    auto ignore = [](const database::Row&) {};
    Value quick(0.05);  // well under the threshold, even on a loaded machine
    ASSERT_TRUE(run(db().Query({"SELECT SLEEP(?)", {&quick, 1}}, kOne, ignore,
                               std::source_location::current()))
                    .ok());
    EXPECT_TRUE(log_.Take().empty());

    // 250 ms leaves a margin of 50 ms over the 200 ms threshold.
    Value slow(0.25);
    auto where = std::source_location::current();
    ASSERT_TRUE(run(db().Query({"SELECT SLEEP(?)", {&slow, 1}}, kOne, ignore, where)).ok());
    auto entries = log_.Take();
    ASSERT_EQ(entries.size(), 1u);
    double ms = 0;
    // `Expect` also writes the duration it found in the entry to `ms`. The slow layout shows the
    // bound value in the SQL, as the error layout does, and counts the one row returned.
    EXPECT_EQ(entries[0], Expect(entries[0],
                                 "\r\n{date} \033[32m" + Position(where) +
                                     " \033[33mSLOW SQL >= 200ms\n\033[0m\033[31;1m[{ms}ms] "
                                     "\033[33m[rows:1]\033[35m SELECT SLEEP(0.25)\033[0m\n",
                                 &ms));
    // The server's own timer may end its sleep a hair before ours reads 250 ms; what matters is
    // that the time shown is the statement's, over the threshold.
    EXPECT_GT(ms, 200.0);
}

TEST_F(StatementLogTest, SlowFailureWritesOnlyTheErrorEntry) {
    constexpr database::FieldType kOne[] = {database::FieldType::kUInt64};
    auto where = std::source_location::current();
    // SLEEP returns 0 after its 250 ms, so IF goes on to the subquery, whose two rows cannot stand
    // for a single value. The statement is therefore slow and failed at once.
    auto r = run(db().Query(
        {"SELECT IF(SLEEP(0.25) = 0, (SELECT 1 UNION SELECT 2), 0)"}, kOne,
        [](const database::Row&) {}, where));
    ASSERT_FALSE(r.ok());
    auto entries = log_.Take();
    // A single entry means that the error took the place of the slow report and was not added to
    // it.
    ASSERT_EQ(entries.size(), 1u);
    double ms = 0;
    EXPECT_EQ(entries[0],
              Expect(entries[0],
                     "\r\n{date} \033[31;1m" + Position(where) + " \033[35;1m" + r.error().message +
                         "\n\033[0m\033[33m[{ms}ms] \033[34;1m[rows:-]\033[0m SELECT "
                         "IF(SLEEP(0.25) = 0, (SELECT 1 UNION SELECT 2), 0)\n",
                     &ms));
    EXPECT_EQ(r.error().message, "Error 1242 (21000): Subquery returns more than 1 row");
    // Confirms that the failure came after the threshold; an earlier one would not have been slow
    // and would prove nothing.
    EXPECT_GT(ms, 200.0);
}

}  // namespace
