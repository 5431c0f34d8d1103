// The client's pool is bounded and first come, first served; its callers wait without holding
// their loop, so a loop stays on time while the server is frozen; and it takes in what it needs
// of its arguments at the call.
#include "database/redis/redis_client.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/redis/client_on_loop.h"
#include "database/redis/fake_redis.h"
#include "database/redis/private_redis.h"
#include "database/redis/rdb.h"
#include "database/redis/redis_conn.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_target.h"
#include "support/services.h"

namespace database {
namespace {

using redistest::Answer;
using redistest::Command;
using redistest::FakeRedis;
using redistest::RunOn;
using redistest::Since;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Spawned coroutines report failures through EXPECT; an exception ends loop.run() with it.
void rethrow(const std::exception_ptr& error) {
    if (error) std::rethrow_exception(error);
}

Answer plainAnswer(const Command& cmd) {
    if (cmd[0] == "hello") return Answer{"%0\r\n"};
    if (cmd[0] == "get")
        return Answer{"$" + std::to_string(cmd[1].size()) + "\r\n" + cmd[1] + "\r\n"};
    return Answer{"+OK\r\n"};
}

RedisOptions fakeOptions(const FakeRedis& fake, std::size_t pool_size) {
    RedisOptions options;
    options.addr = fake.Addr();
    options.pool_size = pool_size;
    return options;
}

// Loops that share one pool, each run on a thread of its own until it has nothing left to do:
// the callers of one loop share a connection, so only callers of several loops make the pool
// lend more than one.
class Loops final {
public:
    Loops(std::size_t n, const RedisOptions& options) : loops_(n) {
        for (auto& loop : loops_) pointers_.push_back(&loop);
        redis_.emplace(pointers_, options);
    }

    asio::io_context& operator[](std::size_t i) { return loops_[i]; }
    RDB& redis() { return *redis_; }
    // Starts `task` on loop i; it may ask for the loop's client.
    template <class Task>
    void Spawn(std::size_t i, Task task) {
        asio::co_spawn(loops_[i], std::move(task), rethrow);
    }
    void RunAll() {
        std::vector<std::thread> threads;
        for (auto& loop : loops_) {
            threads.emplace_back([&loop] {
                loop.restart();
                loop.run();
            });
        }
        for (std::thread& t : threads) t.join();
    }

private:
    std::deque<asio::io_context> loops_;
    std::vector<asio::io_context*> pointers_;
    std::optional<RDB> redis_;  // made once the loops are there; goes before them
};

TEST(RedisPool, NeverOpensMoreConnectionsThanItsBound) {
    std::atomic<int> busy{0};
    std::atomic<int> most{0};
    FakeRedis fake([&](const Command& cmd, int) {
        if (cmd[0] == "get") {
            int now = ++busy;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(milliseconds(20));
            --busy;
        }
        return plainAnswer(cmd);
    });
    // Six loops of two callers each: six connections wanted, three allowed.
    Loops loops(6, fakeOptions(fake, 3));
    std::atomic<int> answered{0};
    for (int i = 0; i < 12; ++i) {
        loops.Spawn(static_cast<std::size_t>(i % 6), [&, i]() -> asio::awaitable<void> {
            RedisClient* client = co_await loops.redis().Client();
            std::string key = "k" + std::to_string(i);
            auto got = co_await client->Get(key);
            EXPECT_TRUE(got.ok() && got->value_or("") == key) << i;
            ++answered;
        });
    }
    loops.RunAll();
    const RedisPool& pool = loops.redis().pool();
    EXPECT_EQ(answered, 12);
    EXPECT_EQ(fake.Connections(), 3);
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(pool.Open(), 3u);
    EXPECT_EQ(pool.Idle(), 3u);
    EXPECT_EQ(pool.Waiting(), 0u);
}

TEST(RedisPool, WaitersAreServedInTheOrderTheyCame) {
    // One connection for three loops. A's first command is held at the server until B and C, of
    // the other loops, queue for the connection; A's next commands then have to queue behind
    // them, not slip in first.
    std::atomic<bool> release{false};
    std::mutex mu;
    std::vector<std::string> order;
    FakeRedis fake([&](const Command& cmd, int) {
        if (cmd[0] == "get") {
            {
                std::lock_guard lock(mu);
                order.push_back(cmd[1]);
            }
            for (int i = 0; cmd[1] == "a1" && !release && i < 5000; ++i) {
                std::this_thread::sleep_for(milliseconds(1));
            }
        }
        return plainAnswer(cmd);
    });
    Loops loops(3, fakeOptions(fake, 1));
    std::vector<std::string> done;
    auto caller = [&](std::vector<std::string> keys) {
        return [&, keys]() -> asio::awaitable<void> {
            RedisClient* client = co_await loops.redis().Client();
            for (const std::string& key : keys) {
                auto got = co_await client->Get(key);
                EXPECT_TRUE(got.ok()) << key;
                std::lock_guard lock(mu);
                done.push_back(key);
            }
        };
    };
    auto until = [](auto ready) {
        for (int i = 0; i < 1000 && !ready(); ++i) std::this_thread::sleep_for(milliseconds(2));
        return ready();
    };
    loops.Spawn(0, caller({"a1", "a2", "a3"}));
    std::thread first([&] { loops[0].run(); });
    ASSERT_TRUE(until([&] {
        std::lock_guard lock(mu);
        return !order.empty();
    }));
    loops.Spawn(1, caller({"b"}));
    std::thread second([&] { loops[1].run(); });
    ASSERT_TRUE(until([&] { return loops.redis().pool().Waiting() == 1; }));
    loops.Spawn(2, caller({"c"}));
    std::thread third([&] { loops[2].run(); });
    ASSERT_TRUE(until([&] { return loops.redis().pool().Waiting() == 2; }));
    const std::size_t waiting_while_held = loops.redis().pool().Waiting();
    release = true;
    first.join();
    second.join();
    third.join();
    const std::vector<std::string> want = {"a1", "b", "c", "a2", "a3"};
    EXPECT_EQ(order, want);
    EXPECT_EQ(done, want);
    EXPECT_EQ(waiting_while_held, 2u);
    EXPECT_EQ(fake.Connections(), 1);
}

TEST(RedisPool, WaiterGivesUpWhenEveryConnectionStaysBusy) {
    std::atomic<int> gets{0};
    FakeRedis fake([&](const Command& cmd, int) {
        if (cmd[0] == "get" && ++gets == 1) return Answer{"", false, true};
        return plainAnswer(cmd);
    });
    RedisOptions options = fakeOptions(fake, 1);
    options.pool_timeout = milliseconds(100);
    options.read_timeout = milliseconds(1500);
    asio::io_context a, b;
    asio::io_context* const loops[] = {&a, &b};
    RDB redis(loops, options);
    std::mutex mu;
    std::vector<std::chrono::nanoseconds> waits;
    std::array<std::atomic<int>, kRedisFailures> failures{};
    redis.OnWait([&](std::chrono::nanoseconds waited) {
        std::lock_guard lock(mu);
        waits.push_back(waited);
    });
    redis.OnFailure([&](RedisFailure kind) { ++failures[static_cast<int>(kind)]; });
    // The first caller holds the only connection while the server keeps it waiting; it gets its
    // answer on a second connection once its read time-out has passed. A caller of another loop
    // cannot share that connection, so it waits for the pool, and gives up.
    std::optional<common::Result<std::optional<std::string>>> held, waited;
    milliseconds took{0};
    int connections = 0;
    asio::co_spawn(
        a,
        [&]() -> asio::awaitable<void> {
            RedisClient* client = co_await redis.Client();
            held = co_await client->Get("k");
        },
        rethrow);
    std::thread first([&a] { a.run(); });
    for (int i = 0; i < 1000 && gets == 0; ++i) std::this_thread::sleep_for(milliseconds(2));
    ASSERT_EQ(gets, 1);
    asio::co_spawn(
        b,
        [&]() -> asio::awaitable<void> {
            RedisClient* client = co_await redis.Client();
            auto start = Clock::now();
            waited = co_await client->Get("k");
            took = Since(start);
            connections = fake.Connections();
        },
        rethrow);
    std::thread second([&b] { b.run(); });
    first.join();
    second.join();
    ASSERT_TRUE(held && held->ok()) << (held ? held->error().message : "never answered");
    ASSERT_TRUE(waited && !waited->ok());
    EXPECT_EQ(waited->error().message, "redis: connection pool timeout");
    // Four waits for the pool, with the retry pauses between them.
    EXPECT_GE(took, milliseconds(4 * 100 + 3 * 8));
    EXPECT_LT(took, milliseconds(4 * 100 + 136 + 400));
    EXPECT_EQ(connections, 1);
    EXPECT_EQ(redis.pool().Waiting(), 0u);
    EXPECT_EQ(redis.pool().Open(), 1u);
    // Each of the four waits ran its full course; the first caller's read time-out cost it its
    // connection and one retry, the second caller's waits three.
    ASSERT_EQ(waits.size(), 4u);
    for (std::chrono::nanoseconds w : waits) EXPECT_GE(w, options.pool_timeout);
    EXPECT_EQ(failures[static_cast<int>(RedisFailure::kPoolExhausted)], 4);
    EXPECT_EQ(failures[static_cast<int>(RedisFailure::kNetwork)], 1);
    EXPECT_EQ(failures[static_cast<int>(RedisFailure::kServer)], 0);
    RedisPoolFigures f = redis.Figures();
    EXPECT_EQ(f.retried, 4u);
    EXPECT_EQ(f.timed_out, 1u);
    EXPECT_EQ(f.cut, 1u);
    EXPECT_GE(f.waited, 4 * options.pool_timeout);
}

TEST(RedisLoop, FrozenServerHoldsItsCallersButNotTheLoop) {
    struct Case {
        const char* name;
        milliseconds read_timeout;
        milliseconds pool_timeout;
        int max_retries;
        int read_timeouts;  // callers that fail so; the others fail waiting for the pool
        int pool_timeouts;  // or, when both are 0, every caller is answered after the thaw
    };
    // The callers of the loop share its one connection, so none waits for the pool.
    const Case cases[] = {
        {"limits longer than the freeze", milliseconds(3000), milliseconds(4000), 3, 0, 0},
        {"limits shorter than the freeze", milliseconds(500), milliseconds(300), 0, 6, 0},
    };
    constexpr int kCallers = 6;
    constexpr auto kFreeze = milliseconds(2000);
    constexpr auto kTick = milliseconds(20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        redistest::PrivateRedis server;
        RedisOptions options;
        options.addr = server.Addr();
        options.pool_size = 2;
        options.read_timeout = c.read_timeout;
        options.pool_timeout = c.pool_timeout;
        options.max_retries = c.max_retries;
        asio::io_context loop;
        RedisClient client(loop, options);
        // The connection is open before the freeze, so the freeze meets it mid-command.
        ASSERT_TRUE(RunOn(loop, client.Ping()).ok());
        ASSERT_EQ(client.pool().Open(), 1u);

        redistest::Frozen frozen(server);
        auto start = Clock::now();
        std::vector<std::string> errors;
        std::vector<milliseconds> finished;
        for (int i = 0; i < kCallers; ++i) {
            asio::co_spawn(
                loop,
                [&]() -> asio::awaitable<void> {
                    auto got = co_await client.Get("k");
                    finished.push_back(Since(start));
                    if (!got.ok()) errors.push_back(got.error().message);
                },
                rethrow);
        }
        bool thawed = false;
        asio::steady_timer thaw(loop, start + kFreeze);
        thaw.async_wait([&](std::error_code) {
            frozen.Thaw();
            thawed = true;
        });
        // A plain timer on the same loop, ticking until everything is over; how late each tick
        // fires shows whether anything held the loop.
        milliseconds latest{0};
        int ticks = 0;
        asio::co_spawn(
            loop,
            [&]() -> asio::awaitable<void> {
                asio::steady_timer tick(loop);
                auto due = Clock::now();
                while (!thawed || static_cast<int>(finished.size()) < kCallers) {
                    due += kTick;
                    tick.expires_at(due);
                    co_await tick.async_wait(asio::use_awaitable);
                    latest = std::max(latest, Since(due));
                    ++ticks;
                }
            },
            rethrow);
        loop.restart();
        loop.run();  // returns once nothing at all is pending on the loop

        ASSERT_EQ(finished.size(), static_cast<std::size_t>(kCallers));
        // A loop held by the frozen server would be late by the whole freeze; a loaded machine
        // may leave the process without a CPU for a good part of a second.
        EXPECT_LT(latest, kFreeze / 2);
        EXPECT_GE(ticks, kFreeze / kTick * 9 / 10);
        EXPECT_EQ(client.pool().Waiting(), 0u);
        if (c.read_timeouts == 0 && c.pool_timeouts == 0) {
            EXPECT_TRUE(errors.empty()) << errors.front();
            for (milliseconds at : finished) {
                EXPECT_GE(at, kFreeze);
                // A second after the thaw on a quiet machine; looser for a loaded one.
                EXPECT_LT(at, kFreeze + milliseconds(2000));
            }
            EXPECT_EQ(client.pool().Idle(), 1u);
        } else {
            EXPECT_EQ(std::count(errors.begin(), errors.end(), "redis: read: i/o timeout"),
                      c.read_timeouts);
            EXPECT_EQ(std::count(errors.begin(), errors.end(), "redis: connection pool timeout"),
                      c.pool_timeouts);
            for (milliseconds at : finished) EXPECT_LT(at, kFreeze);
            // The connection that timed out was dropped; the server is used again.
            EXPECT_EQ(client.pool().Open(), 0u);
            EXPECT_TRUE(RunOn(loop, client.Ping()).ok());
        }
        EXPECT_LE(client.pool().Open(), 2u);
    }
}

TEST(RedisClient, ServerThatDropsAConnectionIsAskedAgainOnANewOne) {
    RedisOptions options;
    options.addr = testsupport::ServicesEnv().at("REDIS_ADDR");
    options.pool_size = 1;
    asio::io_context loop;
    RedisClient client(loop, options);
    auto first = RunOn(loop, client.Do({"client", "id"}));
    ASSERT_TRUE(first.ok()) << first.error().message;
    // The server ends that connection; the client only learns of it with its next command.
    RedisClient other(loop, options);
    auto killed = RunOn(loop, other.Do({"client", "kill", "id", std::to_string(first->integer)}));
    ASSERT_TRUE(killed.ok()) << killed.error().message;
    ASSERT_EQ(killed->integer, 1);
    auto second = RunOn(loop, client.Do({"client", "id"}));
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_NE(second->integer, first->integer);
    EXPECT_EQ(client.pool().Open(), 1u);
}

TEST(RedisClient, StoppedServerFailsFastAndARestartedOneIsUsedAgain) {
    for (bool probe_while_down : {true, false}) {
        SCOPED_TRACE(probe_while_down ? "probed while down" : "restarted at once");
        redistest::PrivateRedis server;
        RedisOptions options;
        options.addr = server.Addr();
        // Callers of several loops at once leave several idle connections, all of which the
        // restart will silently break; the rest runs on the first loop.
        Loops loops(4, options);
        std::atomic<int> failures{0};
        for (std::size_t t = 0; t < 8; ++t) {
            loops.Spawn(t % 4, [&]() -> asio::awaitable<void> {
                RedisClient* on_loop = co_await loops.redis().Client();
                for (int i = 0; i < 20; ++i) failures += !(co_await on_loop->Get("k")).ok();
            });
        }
        loops.RunAll();
        ASSERT_EQ(failures, 0);
        ASSERT_GT(loops.redis().pool().Idle(), 1u);
        asio::io_context& loop = loops[0];
        RedisClient& client = *RunOn(loop, loops.redis().Client());
        server.Stop();
        if (probe_while_down) {
            auto start = Clock::now();
            auto got = RunOn(loop, client.Get("k"));
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message.rfind("dial 127.0.0.1:", 0), 0) << got.error().message;
            EXPECT_LT(Since(start), milliseconds(1000));
        }
        server.Start();
        ASSERT_TRUE(RunOn(loop, client.Set("k", "back", seconds(60))).ok());
        auto got = RunOn(loop, client.Get("k"));
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->value_or("<missing>"), "back");
    }
}

TEST(RedisClient, OperationsTakeTheirArgumentsAtTheCall) {
    RedisOptions options;
    options.addr = testsupport::ServicesEnv().at("REDIS_ADDR");
    asio::io_context loop;
    RedisClient client(loop, options);
    const std::string key = "session:" + std::to_string(5'000'000'000ull + ::getpid());
    // Each operation is started only after the texts it was given are gone.
    auto set = [&] {
        std::string k = key, v = "token-x";
        return client.Set(k, v, seconds(60));
    }();
    ASSERT_TRUE(RunOn(loop, std::move(set)).ok());
    auto get = [&] {
        std::string k = key;
        return client.Get(k);
    }();
    auto got = RunOn(loop, std::move(get));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->value_or("<missing>"), "token-x");
    auto del = [&] {
        std::string k = key, v = "token-x";
        return client.DelIfEqual(k, v);
    }();
    auto removed = RunOn(loop, std::move(del));
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_EQ(*removed, 1);
}

TEST(RedisConn, SocketIsTunedAndNamesAreLookedUp) {
    FakeRedis fake([](const Command& cmd, int) { return plainAnswer(cmd); });
    const std::string port = fake.Addr().substr(fake.Addr().rfind(':') + 1);
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        asio::io_context loop;
        auto conn = RunOn(loop, RedisConn::Dial(HostPort{host, port}, milliseconds(1000),
                                                milliseconds(1000), milliseconds(1000)));
        ASSERT_TRUE(conn.ok()) << conn.error().message;
        int fd = (*conn)->NativeHandle();
        struct Option {
            int level;
            int name;
            int want;
        };
        for (const Option& o :
             {Option{SOL_SOCKET, SO_KEEPALIVE, 1}, Option{IPPROTO_TCP, TCP_KEEPIDLE, 10},
              Option{IPPROTO_TCP, TCP_KEEPINTVL, 5}, Option{IPPROTO_TCP, TCP_KEEPCNT, 3},
              Option{IPPROTO_TCP, TCP_NODELAY, 1}}) {
            int value = -1;
            socklen_t len = sizeof value;
            ASSERT_EQ(::getsockopt(fd, o.level, o.name, &value, &len), 0);
            EXPECT_EQ(value != 0, o.want != 0) << o.name;
            if (o.want > 1) {
                EXPECT_EQ(value, o.want) << o.name;
            }
        }
        std::string ping;
        AppendCommand(ping, {"get", "hi"});
        auto reply = RunOn(loop, (*conn)->Roundtrip(ping));
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        EXPECT_EQ(reply->str, "hi");
    }
}

TEST(RedisConn, FailedLookupReadsAsTheCLibraryWordsIt) {
    // Only a local name: nothing here may ask a name server.
    RedisOptions options;
    options.addr = "localhost:no-such-service";
    options.max_retries = 0;
    asio::io_context loop;
    RedisClient client(loop, options);
    auto got = RunOn(loop, client.Ping());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message,
              "dial localhost:no-such-service: " + std::string(gai_strerror(EAI_SERVICE)));
}

TEST(RedisClient, LoopsShareWhatTheServerSaid) {
    // Every GET answer ends the connection, so each GET needs a new one.
    FakeRedis fake([](const Command& cmd, int) {
        if (cmd[0] == "get") return Answer{"$1\r\nv\r\n", true};
        if (cmd.size() > 1 && cmd[1] == "maint_notifications") return Answer{"-ERR unknown\r\n"};
        return plainAnswer(cmd);
    });
    RedisOptions options;
    options.addr = fake.Addr();
    auto target = std::make_shared<RedisTarget>(options);
    asio::io_context first_loop, second_loop;
    RedisClient first(first_loop, target, 1);
    RedisClient second(second_loop, target, 1);
    ASSERT_TRUE(RunOn(first_loop, first.Get("k")).ok());
    ASSERT_TRUE(RunOn(second_loop, second.Get("k")).ok());
    ASSERT_EQ(fake.Connections(), 2);
    for (int conn = 0; conn < 2; ++conn) {
        bool asked = false;
        for (const auto& cmd : fake.Commands(conn)) {
            asked = asked || (cmd.size() > 1 && cmd[1] == "maint_notifications");
        }
        EXPECT_EQ(asked, conn == 0) << "connection " << conn;
    }
}

}  // namespace
}  // namespace database
