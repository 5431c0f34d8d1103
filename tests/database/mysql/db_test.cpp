/*
 * Exercises the pooled handle against a real server: what it logs, how transactions end, how
 * connections are limited and shared, and that writes commit. Most tests use two handles on one
 * database: the fixture's own prepares tables and looks at results from a separate session, while
 * the handle under test has its own loop, log and connection limit. Coroutines are put on a loop
 * and run until it has no work left, after which results, pool figures and log entries are
 * checked. The autocommit test starts a private server instead, because it needs a different
 * server default.
 */
#include "database/mysql/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <set>
#include <thread>

#include "async_fixture.h"
#include "auth/user.h"
#include "database/mysql/migration.h"
#include "database/mysql/record.h"
#include "db_fixture.h"
#include "support/private_mariadb.h"

namespace {

using asynctest::Complete;
using asynctest::Pause;
using asynctest::Spawn;
using database::DB;
using database::FieldType;
using database::Value;
using Rows = common::Result<std::uint64_t>;
using Written = common::Result<database::WriteResult>;

// The column types handed to a query whose one column is read with UInt64(0).
constexpr FieldType kOneNumber[] = {FieldType::kUInt64};

// Flattens results of different value types to one comparable text. The value itself is dropped,
// and the "error: " prefix is cut off again where the message is looked up in the log.
template <class T>
std::string describe(const common::Result<T>& r) {
    return r.ok() ? "ok" : "error: " + r.error().message;
}

class DBTest : public dbtest::DatabaseTest {
protected:
    // The base set-up must come first, since it creates the database and the handle that the
    // migration runs on. Taking the log afterwards discards what set-up wrote, so a later check
    // sees only the test's own entries.
    void SetUp() override {
        DatabaseTest::SetUp();
        ASSERT_TRUE(run(database::Migrate(db(), {database::RecordTraits<auth::User>::table})).ok());
        log_.Take();
    }

    void TearDown() override {
        // Lets go of the tested handle before the base class drops the database it is connected
        // to.
        adb_.reset();
        DatabaseTest::TearDown();
    }

    // Builds the handle under test, on io_ unless loops are given. It does not call Open; the
    // server traits come from the fixture's handle, which has already been opened. The returned
    // reference lasts until the next call or TearDown.
    DB& open(std::size_t max_conns, std::vector<asio::io_context*> loops = {}) {
        if (loops.empty()) loops = {&io_};
        adb_ =
            std::make_unique<DB>(loops, dbtest::ServerOptions(name_), max_conns, async_log_.Log());
        adb_->PlanFor(db().Server());
        return *adb_;
    }

    std::string count(const std::string& table) {
        return dbtest::Rows(handle(), "SELECT COUNT(*) FROM " + table, 1)[0][0];
    }

    asio::io_context io_;
    asio::io_context second_;  // for a handle over two loops; outlives the handle, as io_ does
    // Stands before adb_ so that it is destroyed after it: the handle's log writes into this
    // object.
    dbtest::Captured async_log_;
    std::unique_ptr<DB> adb_;
};

// Every kind of operation leaves one entry for a failed or slow statement, naming the statement
// as an operator reads it (secrets hidden) and, for a failure, the error its caller sees.
TEST_F(DBTest, EachOperationLogsItsFailedOrSlowStatementOnce) {
    DB& adb = open(1);
    // The cases lean on this one row. It makes the inserts of O'Brien duplicates, gives the slow
    // UPDATE a single row to sleep on, and gives the transaction's UPDATE a row to fail on.
    dbtest::MustExec(handle(),
                     "INSERT INTO users (created_at, updated_at, username, password_hash) VALUES "
                     "(NOW(), NOW(), 'O''Brien', 'h')");
    log_.Take();
    enum class Op { kQuery, kQueryOne, kWrite, kWriteReturning, kExec, kInTransaction };
    struct Case {
        const char* label;
        Op op;
        std::string sql;
        std::vector<Value> args;
        // Compared as a prefix, so the server's wording after the error code may vary.
        std::string outcome;  // what describe() says of the result, up to its length
    };
    // Passed as password_hash in the failing inserts, whose log entries must not show it.
    const Value secret = Value("s3cret").MarkSecret();
    const std::string name = "O'Brien";
    const std::string too_long(101, 'x');
    const std::vector<Case> cases = {
        {"failing read",
         Op::kQuery,
         "SELECT missing FROM users WHERE id = ?",
         {Value(1)},
         "error: Error 1054 (42S22): "},
        {"lookup without a row",
         Op::kQueryOne,
         "SELECT id FROM users WHERE username = ?",
         {Value("nobody")},
         "error: no row here"},
        {"slow read", Op::kQuery, "SELECT SLEEP(?)", {Value(0.25)}, "ok"},
        {"failing write",
         Op::kWrite,
         "INSERT INTO users (created_at, updated_at, username, password_hash) VALUES "
         "(NOW(), NOW(), ?, ?)",
         {Value(name), secret},
         "error: Error 1062 (23000): "},
        {"failing write with RETURNING",
         Op::kWriteReturning,
         "INSERT INTO users (created_at, updated_at, username, password_hash) VALUES "
         "(NOW(), NOW(), ?, ?) RETURNING id",
         {Value(name), secret},
         "error: Error 1062 (23000): "},
        {"slow write",
         Op::kWrite,
         "UPDATE users SET role = IF(SLEEP(0.25) = 0, 'user', 'x')",
         {},
         "ok"},
        {"failing statement outside a transaction",
         Op::kExec,
         "DROP TABLE missing",
         {},
         "error: Error 1051 (42S02): "},
        {"failing statement in a transaction",
         Op::kInTransaction,
         "UPDATE users SET username = ? WHERE id > ?",
         {Value(too_long), Value(0)},
         "error: Error 1406 (22001): "},
    };
    // Handed to Query, this turns an empty result into a failure with this error; the plain read
    // passes none.
    const common::Error none_found = common::NotFound("no row here");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const database::Statement st{c.sql, c.args};
        // One location serves all the operations in the switch, so the log entry can be checked
        // for exactly this file and line.
        const auto where = std::source_location::current();
        auto ignore = [](const database::Row&) {};
        // Passes the write's error on, so the statement and the transaction both fail with it, and
        // still one entry is expected.
        auto body = [&](DB::Tx& tx) -> asio::awaitable<common::Status> {
            auto w = co_await tx.Write(st, where);
            if (!w.ok()) co_return w.error();
            co_return common::Ok();
        };
        // Hides the fixture's run() on purpose of the loop used: this coroutine goes to io_, where
        // the tested handle lives. The lambda is a named local because its coroutine reaches the
        // captures through the closure, which must live until the coroutine ends.
        auto run = [&]() -> asio::awaitable<std::string> {
            switch (c.op) {
                case Op::kQuery:
                    co_return describe(co_await adb.Query(st, kOneNumber, ignore, where));
                case Op::kQueryOne:
                    co_return describe(
                        co_await adb.Query(st, kOneNumber, ignore, where, &none_found));
                case Op::kWrite:
                case Op::kWriteReturning:
                    co_return describe(co_await adb.Write(st, where, c.op == Op::kWriteReturning));
                case Op::kExec:
                    co_return describe(co_await adb.Exec(st, where));
                case Op::kInTransaction:
                    co_return describe(co_await adb.InTransaction(body, where));
            }
            // Reached by no enumerator, as each case above returns.
            co_return "";
        };
        std::string outcome = Complete(io_, run());

        EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome);
        // Taking the entries also empties the log, so the next case starts its count at zero.
        auto entries = async_log_.Take();
        ASSERT_EQ(entries.size(), 1u) << "each case is meant to leave one entry";
        const std::string& entry = entries[0];
        EXPECT_NE(entry.find(database::DisplayStatement(c.sql, c.args)), std::string::npos)
            << entry;
        EXPECT_EQ(entry.find("s3cret"), std::string::npos) << entry;
        EXPECT_NE(entry.find(dbtest::Position(where)), std::string::npos) << entry;
        // The entry carries the message without the prefix that describe() put before it, so those
        // seven characters are removed before searching. The full message must appear, not just
        // the part the case lists.
        if (outcome != "ok") {
            EXPECT_NE(entry.find(outcome.substr(std::string("error: ").size())), std::string::npos)
                << entry;
        }
    }
    EXPECT_TRUE(log_.Take().empty()) << "the fixture's own handle ran nothing that failed";
}

TEST_F(DBTest, InTransactionCommitsOnSuccessAndOtherwiseRollsBackWithTheFirstFailure) {
    // One connection for all cases: a transaction left open would be committed by the next
    // case's START TRANSACTION, and its row would show in the final count.
    DB& adb = open(1);
    const auto where = std::source_location::current();
    struct Case {
        const char* label;
        std::vector<std::string> names;  // inserted in order
        bool fail_after;                 // the body fails once they are in
        std::string want;
    };
    // In the second case the first 'b' goes in and the second hits the unique index, so the
    // rollback has a real row to undo.
    const std::vector<Case> cases = {
        {"body fails", {"a"}, true, "error: stop"},
        {"statement fails",
         {"b", "b"},
         false,
         "error: Error 1062 (23000): Duplicate entry 'b' for key 'idx_users_username'"},
        {"body succeeds", {"c", "d"}, false, "ok 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Filled from inside the transaction and reported only on success.
        std::uint64_t seen = 0;
        auto body = [&](DB::Tx& tx) -> asio::awaitable<common::Status> {
            for (const std::string& n : c.names) {
                Value args[] = {Value(n)};
                auto w = co_await tx.Write(
                    {"INSERT INTO users (created_at, updated_at, username, password_hash) "
                     "VALUES (NOW(), NOW(), ?, 'h')",
                     args},
                    where);
                // Returning here ends the body at the first failed insert, and InTransaction must
                // hand back this very error.
                if (!w.ok()) co_return w.error();
            }
            // The transaction sees its own rows before they are committed.
            auto keep = [&](const database::Row& row) { seen = row.UInt64(0); };
            auto r = co_await tx.Query({"SELECT COUNT(*) FROM users"}, kOneNumber, keep, where);
            if (!r.ok()) co_return r.error();
            if (c.fail_after) co_return common::MakeError("stop");
            co_return common::Ok();
        };
        auto done = Complete(io_, adb.InTransaction(body, where));
        // "ok 2" counts c and d alone: had 'a' or the first 'b' survived its rollback, the count
        // inside the last transaction would be higher.
        EXPECT_EQ(done.ok() ? "ok " + std::to_string(seen) : describe(done), c.want);
        EXPECT_EQ(adb.Figures().idle, 1u) << "the connection went back to the pool";
    }
    // Read through the fixture's handle, a different session, so the rows show up here only if
    // they were committed.
    EXPECT_EQ(dbtest::Rows(handle(), "SELECT username FROM users ORDER BY username", 1),
              (asynctest::Table{{"c"}, {"d"}}));
}

// Cancels a transaction after its insert, while the body is waiting, and checks that neither the
// row nor the connection holding it is used again.
TEST_F(DBTest, ATransactionAbandonedMidwayIsNeverCommittedNorLent) {
    using namespace asio::experimental::awaitable_operators;
    DB& adb = open(1);
    const auto where = std::source_location::current();
    auto body = [&](DB::Tx& tx) -> asio::awaitable<common::Status> {
        auto w = co_await tx.Write({"INSERT INTO users (created_at, updated_at, username, "
                                    "password_hash) VALUES (NOW(), NOW(), 'left', 'h')"},
                                   where);
        if (!w.ok()) co_return w.error();
        // Pause stores the timer's error instead of throwing it, so a cancelled body can still go
        // on to return Ok. Success from the body is therefore not enough reason to commit.
        co_await Pause(std::chrono::seconds(30));
        co_return common::Ok();
    };
    auto race = [&]() -> asio::awaitable<void> {
        // The operator finishes with the side that completes first and cancels the other. The 100
        // ms pause wins against the 30 s one, so the test does not sit out the long wait.
        co_await (adb.InTransaction(body, where) || Pause(std::chrono::milliseconds(100)));
    };
    Complete(io_, race());
    EXPECT_EQ(adb.Figures().open, 0u) << "the connection was closed, not returned";
    // With a limit of one, this write needs a fresh connection. On the old one, it could run
    // inside the abandoned transaction or bring 'left' along when committed.
    auto ok = Complete(io_, adb.Write({"INSERT INTO users (created_at, updated_at, username, "
                                       "password_hash) VALUES (NOW(), NOW(), 'next', 'h')"},
                                      where));
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(dbtest::Rows(handle(), "SELECT username FROM users", 1),
              (asynctest::Table{{"next"}}));
}

TEST_F(DBTest, TwentyConcurrentQueriesShareTwoConnections) {
    // Sessions already on this database, such as the fixture's, counted before the tested handle
    // exists so that they can be allowed for in the limit check.
    const std::size_t others = dbtest::Sessions(name_).size();
    DB& adb = open(2);
    constexpr int kQueries = 20;
    std::set<std::uint64_t> ids;
    int answered = 0;
    auto query = [&]() -> asio::awaitable<void> {
        std::uint64_t id = 0;
        auto keep = [&](const database::Row& row) { id = row.UInt64(0); };
        constexpr FieldType kTwo[] = {FieldType::kUInt64, FieldType::kUInt64};
        auto r = co_await adb.Query({"SELECT CONNECTION_ID(), SLEEP(0.02)"}, kTwo, keep,
                                    std::source_location::current());
        // A failed query is left out of the count, so the comparison with kQueries below exposes
        // it.
        if (!r.ok()) co_return;
        // No lock is needed for ids and answered, because all the queries run on io_, which one
        // thread drives.
        ids.insert(id);
        ++answered;
    };
    // Watches from another thread, as the server and a metrics reader would.
    std::atomic<bool> done{false};
    // Plain variables suffice: the watcher alone writes them, and they are read after join().
    std::size_t most_sessions = 0;
    std::size_t most_waiting = 0;
    std::thread watcher([&] {
        while (!done) {
            // Sessions runs the admin handle's loop on the calling thread, so the main thread must
            // keep off that handle until the watcher has been joined.
            most_sessions = std::max(most_sessions, dbtest::Sessions(name_).size());
            most_waiting = std::max(most_waiting, adb.Figures().waiting);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // All twenty are queued before the loop starts, so they compete for the two connections from
    // the outset.
    for (int i = 0; i < kQueries; ++i) Spawn(io_, query());
    io_.run();
    done = true;
    watcher.join();

    EXPECT_EQ(answered, kQueries);
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_LE(most_sessions, others + 2);
    EXPECT_GT(most_waiting, 0u);
    database::PoolFigures f = adb.Figures();
    EXPECT_EQ(std::tie(f.open, f.idle, f.in_use, f.waiting),
              std::make_tuple(std::size_t{2}, std::size_t{2}, std::size_t{0}, std::size_t{0}));
    // Eighteen waited for at least one 20 ms turn of another.
    EXPECT_GE(f.waited, std::chrono::milliseconds(18 * 20));
}

TEST_F(DBTest, TheLimitHoldsForAllLoopsTogether) {
    DB& adb = open(1, {&io_, &second_});
    std::set<std::uint64_t> ids[2];
    // Takes the set to fill as an argument so that each loop's thread writes to its own one and
    // the two threads share none.
    auto query = [&](std::set<std::uint64_t>& into) -> asio::awaitable<void> {
        std::uint64_t id = 0;
        auto keep = [&](const database::Row& row) { id = row.UInt64(0); };
        auto r = co_await adb.Query({"SELECT CONNECTION_ID()"}, kOneNumber, keep,
                                    std::source_location::current());
        if (r.ok()) into.insert(id);
    };
    for (int i = 0; i < 3; ++i) {
        Spawn(io_, query(ids[0]));
        Spawn(second_, query(ids[1]));
    }
    // Both loops run at the same time on different threads, so the single connection has to cross
    // from one to the other.
    std::thread other([&] { second_.run(); });
    io_.run();
    other.join();

    // One connection, kept and handed between the loops, served all six queries.
    ASSERT_EQ(ids[0].size(), 1u);
    ASSERT_EQ(ids[1].size(), 1u);
    EXPECT_EQ(*ids[0].begin(), *ids[1].begin());
    EXPECT_EQ(adb.Figures().open, 1u);
}

// A single write is its own transaction through the session's autocommit, which the handle turns
// on whatever the server's default for new sessions is; the update that finds no row runs its
// follow-up in an explicit one. Either way each is committed, seen by another session at once, and
// the connection goes back with no transaction open.
TEST(DBAutocommit, WritesCommitOnTheirOwnOnAServerWhoseSessionsStartWithoutIt) {
    // A private server, so the changed default does not touch the sessions of other tests on the
    // shared one.
    testsupport::PrivateMariaDB server({"--autocommit=0"});
    ASSERT_TRUE(server.up());
    server.Sql("CREATE DATABASE w; CREATE TABLE w.notes (id INT PRIMARY KEY, v INT NOT NULL)");
    asio::io_context io;
    asio::io_context* loops[] = {&io};
    // The limit of one makes the closing query run on the same connection as the writes, so the
    // flags it reads describe their session. Declared last, the handle is destroyed before its
    // loop and the server.
    DB adb(loops, {"root", "", "127.0.0.1", std::to_string(server.port()), "w"}, 1);
    const Value one(1), two(2);
    const Value insert_args[] = {one, one};
    auto inserted = Complete(io, adb.Write({"INSERT INTO notes VALUES (?, ?)", insert_args},
                                           std::source_location::current()));
    ASSERT_TRUE(inserted.ok()) << inserted.error().message;
    // Read from outside the handle's session: an insert still waiting for a commit would count as
    // 0 here.
    EXPECT_EQ(server.Sql("SELECT COUNT(*) FROM w.notes"), "1\n");

    const Value update_args[] = {two, two};
    const Value upsert_args[] = {two, two};
    // Supplies the follow-up statement for an update that matches nothing. Id 2 does not exist
    // yet, so the UPDATE finds no row and the INSERT adds (2, 2).
    auto otherwise = [&]() -> database::Statement {
        return {"INSERT INTO notes VALUES (?, ?)", upsert_args};
    };
    auto saved = Complete(io, adb.UpdateOr({"UPDATE notes SET v = ? WHERE id = ?", update_args},
                                           otherwise, std::source_location::current()));
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(server.Sql("SELECT id, v FROM w.notes ORDER BY id"), "1\t1\n2\t2\n");

    constexpr FieldType kFlags[] = {FieldType::kUInt64, FieldType::kUInt64};
    // Nine is neither value a flag can take, so a row that never arrived cannot pass for a good
    // answer.
    std::uint64_t open_tx = 9, autocommit = 9;
    auto keep = [&](const database::Row& row) {
        open_tx = row.UInt64(0);
        autocommit = row.UInt64(1);
    };
    auto read = Complete(io, adb.Query({"SELECT @@in_transaction, @@autocommit"}, kFlags, keep,
                                       std::source_location::current()));
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_EQ(open_tx, 0u);
    EXPECT_EQ(autocommit, 1u);
    EXPECT_EQ(adb.Figures().open, 1u);
}

}  // namespace
