// Transactions that the server aborts with a deadlock run again; real deadlocks, provoked on the
// test server by a blocking connection that takes row locks against the handle's write.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "async_fixture.h"
#include "database/mysql/db.h"
#include "db_fixture.h"

namespace {

using asynctest::Complete;
using database::DB;
using database::Value;

// Locks the rows 1 to 6 in ascending order, one by one.
constexpr std::string_view kWrite = "UPDATE d SET v = v + 1 WHERE id BETWEEN ? AND ?";
constexpr std::string_view kDeadlockText = "Error 1213 (40001): Deadlock found";

class DeadlockRetryTest : public dbtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        dbtest::MustExec(handle(), "CREATE TABLE d (id INT PRIMARY KEY, v INT NOT NULL)");
        dbtest::MustExec(handle(), "INSERT INTO d VALUES (1,0),(2,0),(3,0),(4,0),(5,0),(6,0)");
        // Work that makes the holder's transaction the heavier one, which InnoDB spares.
        dbtest::MustExec(handle(), "CREATE TABLE f (id INT PRIMARY KEY, v INT NOT NULL)");
        dbtest::MustExec(handle(),
                         "INSERT INTO f WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                         "FROM n WHERE i < 500) SELECT i, 0 FROM n");
        asio::io_context* loops[] = {&io_};
        adb_ = std::make_unique<DB>(loops, dbtest::ServerOptions(name_), 2, async_log_.Log());
    }

    void TearDown() override {
        adb_.reset();
        DatabaseTest::TearDown();
    }

    // Whether a session of this test's database waits for a row lock, within a few seconds,
    // as `watcher` sees it.
    static bool handleWaits(dbtest::Handle& watcher) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            // The server renews its copy of the transaction list only when nobody read it for
            // 100 ms; a read sooner would show the copy of the last one, perhaps a wait that the
            // deadlock has since ended.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            auto rows = dbtest::Rows(watcher,
                                     "SELECT COUNT(*) FROM information_schema.innodb_trx t JOIN "
                                     "information_schema.processlist p ON p.id = "
                                     "t.trx_mysql_thread_id WHERE t.trx_state = 'LOCK WAIT' AND "
                                     "p.db = DATABASE()",
                                     1);
            if (!rows.empty() && rows[0][0] == "1") return true;
        }
        return false;
    }

    // In a transaction of its own, heavier than the handle's, holds row 6; then `times` times
    // waits until the handle's write, holding the rows below, waits for the holder's lowest row,
    // and asks for the row below that, which closes a cycle that InnoDB breaks by aborting the
    // handle's transaction. Each retry of the handle stops one row lower. Rolls back at the end,
    // which lets a waiting retry through. The status is the holder's own trouble, if any. Runs
    // on a thread of its own, with handles of its own.
    common::Status hold(int times, std::promise<void>& holding) {
        dbtest::Handle holder(dbtest::ServerOptions(name_));
        dbtest::Handle watcher(dbtest::ServerOptions(name_));
        auto body = [&](DB::Tx& tx) -> asio::awaitable<common::Status> {
            const auto where = std::source_location::current();
            auto heavy = co_await tx.Write({"UPDATE f SET v = v + 1"}, where);
            if (!heavy.ok()) co_return heavy.error();
            Value six[] = {Value(6)};
            auto top = co_await tx.Write({"UPDATE d SET v = v + 100 WHERE id = ?", six}, where);
            if (!top.ok()) co_return top.error();
            holding.set_value();
            for (int k = 0; k < times; ++k) {
                if (!handleWaits(watcher)) co_return common::MakeError("the handle never waited");
                Value below[] = {Value(5 - k)};
                auto w = co_await tx.Write({"UPDATE d SET v = v + 100 WHERE id = ?", below}, where);
                if (!w.ok()) co_return w.error();
            }
            co_return common::MakeError("done");
        };
        return holder.Run(holder.db().InTransaction(body, std::source_location::current()));
    }

    std::string values() {
        return dbtest::Rows(handle(), "SELECT GROUP_CONCAT(v ORDER BY id) FROM d", 1)[0][0];
    }

    asio::io_context io_;
    dbtest::Captured async_log_;
    std::unique_ptr<DB> adb_;
};

TEST_F(DeadlockRetryTest, AnAbortedTransactionRunsAgainUpToThreeTimes) {
    struct Case {
        const char* label;
        bool in_transaction;  // through InTransaction, else Write
        int deadlocks;
        bool succeeds;
    };
    const Case cases[] = {
        {"write, one deadlock", false, 1, true},
        {"transaction, one deadlock", true, 1, true},
        {"write, deadlocked every time", false, 4, false},
        {"transaction, deadlocked every time", true, 4, false},
    };
    const Value range[] = {Value(1), Value(6)};
    const database::Statement st{kWrite, range};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dbtest::MustExec(handle(), "UPDATE d SET v = 0");
        async_log_.Take();
        int runs = 0;
        auto body = [&](DB::Tx& tx) -> asio::awaitable<common::Status> {
            ++runs;
            auto w = co_await tx.Write(st, std::source_location::current());
            if (!w.ok()) co_return w.error();
            co_return common::Ok();
        };
        auto run = [&]() -> asio::awaitable<common::Status> {
            const auto where = std::source_location::current();
            if (c.in_transaction) co_return co_await adb_->InTransaction(body, where);
            auto w = co_await adb_->Write(st, where);
            if (!w.ok()) co_return w.error();
            co_return common::Ok();
        };
        common::Status held = common::Ok();
        std::promise<void> holding;
        std::thread holder([&] { held = hold(c.deadlocks, holding); });
        // The holder's row lock must be there before the handle asks for it.
        ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready);
        common::Status result = Complete(io_, run());
        holder.join();
        EXPECT_EQ(held.ok() ? "" : held.error().message, "done");

        if (c.succeeds) {
            EXPECT_TRUE(result.ok()) << result.error().message;
            // Applied once, by the run that went through; the holder rolled its own back.
            EXPECT_EQ(values(), "1,1,1,1,1,1");
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_TRUE(result.error().message.starts_with(kDeadlockText))
                << result.error().message;
            EXPECT_EQ(values(), "0,0,0,0,0,0");
        }
        if (c.in_transaction) {
            EXPECT_EQ(runs, c.succeeds ? 2 : 4);
        }
        // One error entry per attempt that lost, each showing the statement as it was sent.
        int lost = 0;
        for (const std::string& e : async_log_.Take()) {
            if (e.find(kDeadlockText) == std::string::npos) continue;
            ++lost;
            EXPECT_NE(e.find("UPDATE d SET v = v + 1 WHERE id BETWEEN 1 AND 6"), std::string::npos)
                << e;
        }
        EXPECT_EQ(lost, c.deadlocks);
    }
}

}  // namespace
