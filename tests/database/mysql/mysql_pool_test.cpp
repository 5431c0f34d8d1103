#include "database/mysql/mysql_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "async_fixture.h"
#include "db_fixture.h"
#include "support/private_mariadb.h"
#include "support/process.h"

namespace {

using asynctest::Clock;
using asynctest::Complete;
using asynctest::Pause;
using asynctest::Spawn;
using asynctest::Table;
using database::FieldType;
using database::MySQLPool;
using LeaseResult = common::Result<MySQLPool::Lease>;
using Outcome = common::Result<database::conn::Outcome>;

constexpr FieldType kOneText[] = {FieldType::kText};

// The first column of the first row of a read through the pool, "" when there is none.
asio::awaitable<common::Result<std::string>> firstValue(MySQLPool& pool, std::string sql) {
    std::string value;
    auto keep = [&](const database::Row& row) { value = std::string(row.Text(0)); };
    auto r = co_await pool.Read({sql}, kOneText, keep);
    if (!r.ok()) co_return r.error();
    co_return value;
}

asio::awaitable<common::Result<std::string>> firstValue(MySQLPool::Lease& lease, std::string sql) {
    std::string value;
    auto keep = [&](const database::Row& row) { value = std::string(row.Text(0)); };
    auto r = co_await lease.Read({sql}, kOneText, keep);
    if (!r.ok()) co_return r.error();
    co_return value;
}

class MySQLPoolTest : public dbtest::DatabaseTest {
protected:
    std::unique_ptr<MySQLPool> makePool(std::size_t max) {
        return std::make_unique<MySQLPool>(io_, dbtest::ServerOptions(name_), max);
    }

    std::vector<std::string> sessions() { return dbtest::Sessions(name_); }

    // Ends a session from another one and waits until the server no longer lists it.
    void kill(const std::string& id) {
        dbtest::MustExec(dbtest::Admin(), "KILL CONNECTION " + id);
        for (int i = 0; i < 100; ++i) {
            auto now = sessions();
            if (std::find(now.begin(), now.end(), id) == now.end()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "session " << id << " outlived KILL";
    }

    asio::io_context io_;
};

TEST_F(MySQLPoolTest, NeverMoreConnectionsThanAllowedAndWaitersServedInArrivalOrder) {
    const std::size_t others = sessions().size();
    auto pool = makePool(2);
    constexpr int kRequests = 10;
    std::vector<int> served;
    std::set<std::string> session_ids;
    int holding = 0;
    int most_holding = 0;
    std::size_t most_open = 0;
    int failures = 0;
    auto request = [&](int i) -> asio::awaitable<void> {
        auto lease = co_await pool->Acquire();
        if (!lease.ok()) {
            ++failures;
            co_return;
        }
        served.push_back(i);
        most_holding = std::max(most_holding, ++holding);
        most_open = std::max(most_open, pool->open());
        auto id = co_await firstValue(*lease, "SELECT CONNECTION_ID()");
        if (id.ok()) session_ids.insert(*id);
        // Held for different times, so that connections come back in another order than the
        // one they were handed out in.
        co_await Pause(std::chrono::milliseconds(5 + (i * 7) % 30));
        --holding;
    };
    for (int i = 0; i < kRequests; ++i) Spawn(io_, request(i));
    io_.run();

    EXPECT_EQ(failures, 0);
    ASSERT_EQ(served.size(), static_cast<std::size_t>(kRequests));
    // The first two make connections of their own, which may take them any time; those that
    // waited for a connection got one in the order they came.
    std::vector<int> waited;
    std::copy_if(served.begin(), served.end(), std::back_inserter(waited),
                 [](int i) { return i >= 2; });
    EXPECT_EQ(waited, (std::vector<int>{2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(most_holding, 2);
    EXPECT_EQ(most_open, 2u);
    EXPECT_EQ(session_ids.size(), 2u);
    EXPECT_EQ(sessions().size(), others + 2);
    EXPECT_EQ(pool->idle(), 2u);
    EXPECT_EQ(pool->waiting(), 0u);
}

// A single connection for several loops: requests of every loop wait in one line, and the one
// connection, with its session, moves from loop to loop. A connection that comes back on a loop
// goes to that loop's first waiter, sparing it the move, but the first in line lets at most as
// many later requests pass as there are loops.
TEST_F(MySQLPoolTest, OneConnectionServesEveryLoopInTurn) {
    struct Case {
        std::size_t loops;
        std::vector<std::size_t> queued;  // the loop of each waiter, in the order they came
        std::vector<std::size_t> served;  // their loops in the order they are served
    };
    const std::vector<Case> cases = {
        // The holder gives the connection back on loop 0: its waiter goes first; then each in
        // turn, but the second waiter of loop 1 passes the two of loop 2 that came before it.
        {4, {3, 1, 0, 2, 2, 1}, {0, 3, 1, 1, 2, 2}},
        // Loop 0 keeps the connection for two of its waiters; then the first in line has let
        // as many pass as there are loops, and it is its turn.
        {2, {1, 0, 0, 0, 0}, {0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loops);
        const std::size_t others = sessions().size();
        std::vector<std::unique_ptr<asio::io_context>> contexts;
        std::vector<asio::io_context*> loops;
        for (std::size_t i = 0; i < c.loops; ++i) {
            loops.push_back(contexts.emplace_back(std::make_unique<asio::io_context>()).get());
        }
        MySQLPool pool(loops, dbtest::ServerOptions(name_), 1);
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
        std::vector<std::thread> threads;
        for (asio::io_context* loop : loops) {
            busy.push_back(asio::make_work_guard(*loop));
            threads.emplace_back([loop] { loop->run(); });
        }

        std::mutex mu;
        std::vector<std::string> served;  // "loop:session" in the order they were answered
        std::atomic<bool> let_go{false};
        std::string held_by;
        auto holder = [&]() -> asio::awaitable<void> {
            auto lease = co_await pool.Acquire();
            if (!lease.ok()) co_return;
            auto id = co_await firstValue(*lease, "SELECT CONNECTION_ID()");
            {
                std::lock_guard lock(mu);
                held_by = id.ok() ? *id : "failed";
            }
            while (!let_go) co_await Pause(std::chrono::milliseconds(5));
        };
        // Each notes itself while it still holds the one connection, so that the notes keep the
        // order of the hand-overs however the loops' threads are scheduled afterwards.
        auto request = [&](std::size_t loop) -> asio::awaitable<void> {
            auto lease = co_await pool.Acquire();
            if (!lease.ok()) {
                std::lock_guard lock(mu);
                served.push_back(std::to_string(loop) + ":" + lease.error().message);
                co_return;
            }
            auto id = co_await firstValue(*lease, "SELECT CONNECTION_ID()");
            std::lock_guard lock(mu);
            served.push_back(std::to_string(loop) + ":" + (id.ok() ? *id : id.error().message));
        };
        auto wait_for = [&](auto done) {
            for (int i = 0; i < 500 && !done(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return done();
        };

        Spawn(*loops[0], holder());
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard lock(mu);
            return !held_by.empty();
        }));
        // Queued one at a time, so that the order they came in is known.
        for (std::size_t i = 0; i < c.queued.size(); ++i) {
            Spawn(*loops[c.queued[i]], request(c.queued[i]));
            ASSERT_TRUE(wait_for([&] { return pool.waiting() == i + 1; })) << "request " << i;
        }
        let_go = true;
        EXPECT_TRUE(wait_for([&] {
            std::lock_guard lock(mu);
            return served.size() == c.queued.size();
        }));
        busy.clear();
        for (std::thread& t : threads) t.join();

        std::vector<std::string> expected;
        for (std::size_t loop : c.served) expected.push_back(std::to_string(loop) + ":" + held_by);
        EXPECT_EQ(served, expected);
        EXPECT_EQ(sessions().size(), others + 1);
        EXPECT_EQ(pool.open(), 1u);
        EXPECT_EQ(pool.idle(), 1u);
    }
}

TEST_F(MySQLPoolTest, AWaiterThatGivesUpLeavesTheQueueAndTheNextIsServed) {
    using namespace asio::experimental::awaitable_operators;
    auto pool = makePool(1);
    // Every wait is told as it ends, the one given up on too, and adds up to the pool's figure.
    std::vector<std::chrono::nanoseconds> waits;
    pool->OnWait([&waits](std::chrono::nanoseconds w) { waits.push_back(w); });
    std::vector<std::string> events;
    auto impatient = [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(io_, std::chrono::milliseconds(30));
        auto first = co_await (pool->Acquire() || limit.async_wait(asio::use_awaitable));
        events.push_back(first.index() == 1 ? "impatient gave up" : "impatient served");
        events.push_back("waiting " + std::to_string(pool->waiting()));
    };
    auto patient = [&]() -> asio::awaitable<void> {
        auto lease = co_await pool->Acquire();
        events.push_back(lease.ok() ? "patient" : "patient failed");
    };
    // The others come once the only connection is taken, so both have to wait.
    auto holder = [&]() -> asio::awaitable<void> {
        auto lease = co_await pool->Acquire();
        events.push_back(lease.ok() ? "holder" : "holder failed");
        Spawn(io_, impatient());
        Spawn(io_, patient());
        co_await Pause(std::chrono::milliseconds(150));
    };
    Spawn(io_, holder());
    io_.run();
    EXPECT_EQ(events,
              (std::vector<std::string>{"holder", "impatient gave up", "waiting 1", "patient"}));
    EXPECT_EQ(pool->waiting(), 0u);
    EXPECT_EQ(pool->open(), 1u);
    EXPECT_EQ(pool->idle(), 1u);
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0] + waits[1], pool->Figures().waited);
    EXPECT_EQ(pool->Figures().dropped, 0u);
}

TEST_F(MySQLPoolTest, ARequestGivenUpMidStatementDropsItsConnection) {
    using namespace asio::experimental::awaitable_operators;
    const int descriptors = asynctest::DescriptorsOfLoop(io_);
    auto pool = makePool(1);
    const database::Value seconds(5);
    struct Case {
        std::string name;
        database::Statement slow;
    };
    for (const Case& c : {Case{"plain", {"SELECT SLEEP(5)"}},
                          Case{"prepared", {"SELECT SLEEP(?)", {&seconds, 1}}}}) {
        SCOPED_TRACE(c.name);
        auto before = Complete(io_, firstValue(*pool, "SELECT CONNECTION_ID()"));
        ASSERT_TRUE(before.ok()) << before.error().message;
        auto impatient = [&]() -> asio::awaitable<bool> {
            asio::steady_timer limit(io_, std::chrono::milliseconds(100));
            auto ignore = [](const database::Row&) {};
            auto first = co_await (pool->Read(c.slow, kOneText, ignore) ||
                                   limit.async_wait(asio::use_awaitable));
            co_return first.index() == 1;
        };
        auto start = Clock::now();
        EXPECT_TRUE(Complete(io_, impatient())) << "the slow statement was not given up on";
        EXPECT_EQ(pool->open(), 0u) << "a connection left mid-statement was kept";
        EXPECT_EQ(pool->Figures().dropped, c.name == "plain" ? 1u : 2u);
        auto after = Complete(io_, firstValue(*pool, "SELECT CONNECTION_ID()"));
        ASSERT_TRUE(after.ok()) << after.error().message;
        EXPECT_NE(*after, *before);
        EXPECT_LT(asynctest::Ms(Clock::now() - start), 2000);
        EXPECT_EQ(asynctest::OpenDescriptors(), descriptors + database::kDescriptorsPerConnection);
    }
}

TEST_F(MySQLPoolTest, AFailedConnectPassesItsPlaceOn) {
    database::MySQLOptions nowhere = dbtest::ServerOptions(name_);
    nowhere.port = std::to_string(testsupport::FreePort());
    MySQLPool pool(io_, nowhere, 1);
    std::vector<std::string> errors;
    auto request = [&]() -> asio::awaitable<void> {
        auto r = co_await firstValue(pool, "SELECT 1");
        errors.push_back(r.ok() ? "served" : r.error().message.substr(0, 10));
    };
    for (int i = 0; i < 3; ++i) Spawn(io_, request());
    io_.run();  // returns only once no request is left waiting
    EXPECT_EQ(errors, (std::vector<std::string>(3, "Error 2002")));
    EXPECT_EQ(pool.waiting(), 0u);
    EXPECT_EQ(pool.open(), 0u);
}

TEST_F(MySQLPoolTest, SessionsTheServerEndedAreReplaced) {
    dbtest::MustExec(handle(), "CREATE TABLE notes (v INT)");
    const std::size_t others = sessions().size();
    auto pool = makePool(1);
    auto first = Complete(io_, firstValue(*pool, "SELECT CONNECTION_ID()"));
    ASSERT_TRUE(first.ok()) << first.error().message;

    // Ended while idle in the pool: a read is not looked at first, and runs again.
    kill(*first);
    auto second = Complete(io_, firstValue(*pool, "SELECT CONNECTION_ID()"));
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_NE(*second, *first);
    EXPECT_EQ(pool->retries(), 1u);

    // Ended while idle, then lent for any statement: the look replaces it before anything runs,
    // so even a write goes through.
    kill(*second);
    std::optional<LeaseResult> lease;
    lease.emplace(Complete(io_, pool->Acquire()));
    ASSERT_TRUE(lease->ok()) << lease->error().message;
    const database::Value zero(0);
    Outcome noted = Complete(io_, (*lease)->Exec({"INSERT INTO notes VALUES (?)", {&zero, 1}}));
    ASSERT_TRUE(noted.ok()) << noted.error().message;
    auto renewed = Complete(io_, firstValue(**lease, "SELECT CONNECTION_ID()"));
    ASSERT_TRUE(renewed.ok()) << renewed.error().message;
    EXPECT_NE(*renewed, *second);
    EXPECT_EQ(pool->retries(), 1u);
    lease.reset();
    dbtest::MustExec(handle(), "DELETE FROM notes");

    // Ended after the pool had lent it out, before its first statement: the read runs again on
    // a new session.
    lease.emplace(Complete(io_, pool->Acquire()));
    ASSERT_TRUE(lease->ok()) << lease->error().message;
    kill(*renewed);
    auto third = Complete(io_, firstValue(**lease, "SELECT CONNECTION_ID()"));
    ASSERT_TRUE(third.ok()) << third.error().message;
    EXPECT_NE(*third, *renewed);
    EXPECT_EQ(pool->retries(), 2u);
    lease.reset();

    // A write is not run again: it fails, and the next request gets a working session.
    lease.emplace(Complete(io_, pool->Acquire()));
    ASSERT_TRUE(lease->ok()) << lease->error().message;
    kill(*third);
    const database::Value one(1);
    Outcome write = Complete(io_, (*lease)->Exec({"INSERT INTO notes VALUES (?)", {&one, 1}}));
    ASSERT_FALSE(write.ok());
    EXPECT_EQ(write.error().message.substr(0, 8), "Error 20") << write.error().message;
    EXPECT_TRUE((*lease)->conn().broken());
    // The client closed the lost socket by itself; a connection made meanwhile on this loop
    // likely gets its number, and must come through the end of the lease untouched.
    auto other = Complete(io_, database::MySQLConn::Connect(io_, dbtest::ServerOptions(name_)));
    ASSERT_TRUE(other.ok()) << other.error().message;
    lease.reset();
    EXPECT_EQ(pool->open(), 0u);
    EXPECT_EQ(pool->retries(), 2u);
    auto ping = [&]() -> asio::awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(io_, std::chrono::seconds(5));
        auto done = co_await ((*other)->Ping() || limit.async_wait(asio::use_awaitable));
        if (done.index() == 1) co_return "no answer";
        co_return std::get<0>(done).ok() ? "ok" : std::get<0>(done).error().message;
    };
    EXPECT_EQ(Complete(io_, ping()), "ok");
    other = common::MakeError("closed");

    auto fourth = Complete(io_, firstValue(*pool, "SELECT COUNT(*) FROM notes"));
    ASSERT_TRUE(fourth.ok()) << fourth.error().message;
    EXPECT_EQ(*fourth, "0");
    EXPECT_EQ(sessions().size(), others + 1);
}

TEST(MySQLPoolFrozenServer, RequestsWaitWithoutHoldingTheLoopAndAreAllAnsweredOnceItThaws) {
    testsupport::PrivateMariaDB server;
    ASSERT_TRUE(server.up());
    asio::io_context io;
    const int descriptors = asynctest::DescriptorsOfLoop(io);
    {
        MySQLPool pool(io, {"root", "", "127.0.0.1", std::to_string(server.port()), ""}, 3);
        // Two connections made beforehand; the third is made while the server is frozen.
        auto warm = [&]() -> asio::awaitable<void> {
            auto a = co_await pool.Acquire();
            auto b = co_await pool.Acquire();
            EXPECT_TRUE(a.ok() && b.ok());
        };
        Complete(io, warm());
        ASSERT_EQ(pool.idle(), 2u);

        constexpr int kRequests = 8;
        constexpr auto kFrozenFor = std::chrono::milliseconds(2500);
        asynctest::Ticker ticker(io, std::chrono::milliseconds(10));
        std::vector<Clock::time_point> answered;
        int failures = 0;
        std::size_t waiting_while_frozen = 0;
        auto request = [&](int i) -> asio::awaitable<void> {
            auto r = co_await firstValue(pool, "SELECT " + std::to_string(i));
            if (!r.ok() || *r != std::to_string(i)) ++failures;
            answered.push_back(Clock::now());
            if (answered.size() == kRequests) ticker.Stop();
        };
        auto watch = [&]() -> asio::awaitable<void> {
            co_await Pause(kFrozenFor - std::chrono::milliseconds(500));
            waiting_while_frozen = pool.waiting();
        };
        // The thaw comes from another thread, so that a loop stuck on the frozen server shows
        // as a late timer rather than as a test that never ends.
        ASSERT_TRUE(server.Freeze());
        const Clock::time_point frozen = Clock::now();
        std::thread thaw([&] {
            std::this_thread::sleep_until(frozen + kFrozenFor);
            server.Thaw();
        });
        for (int i = 0; i < kRequests; ++i) Spawn(io, request(i));
        Spawn(io, watch());
        io.restart();
        io.run();  // returns once every request is over: none is left suspended
        thaw.join();
        const Clock::time_point thawed = frozen + kFrozenFor;

        EXPECT_EQ(failures, 0);
        ASSERT_EQ(answered.size(), static_cast<std::size_t>(kRequests));
        for (Clock::time_point t : answered) {
            EXPECT_GE(asynctest::Ms(t - thawed), 0) << "answered while frozen";
            // A second after the thaw on a quiet machine; a loaded one may leave this process
            // without a CPU for longer than that, so the bound here is looser.
            EXPECT_LT(asynctest::Ms(t - thawed), 2000);
        }
        // Two requests on the open connections, one making the third, the rest in the queue.
        EXPECT_EQ(waiting_while_frozen, kRequests - 3u);
        // A loop held up by the frozen server would show it for the whole freeze; the margin
        // leaves room for a machine busy with other work.
        EXPECT_LT(asynctest::Ms(ticker.worst()), asynctest::Ms(kFrozenFor) / 2)
            << "the loop was held up";
        EXPECT_EQ(pool.waiting(), 0u);
        EXPECT_EQ(pool.open(), 3u);
        EXPECT_EQ(pool.idle(), 3u);
        EXPECT_EQ(asynctest::OpenDescriptors(),
                  descriptors + 3 * database::kDescriptorsPerConnection);
    }
    EXPECT_EQ(asynctest::OpenDescriptors(), descriptors) << "a socket outlived its pool";
}

}  // namespace
