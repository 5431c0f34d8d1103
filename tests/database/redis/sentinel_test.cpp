#include "database/redis/sentinel.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/redis/client_on_loop.h"
#include "database/redis/fake_redis.h"
#include "database/redis/private_redis.h"
#include "database/redis/rdb.h"
#include "database/redis/redis_client.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_target.h"
#include "support/private_sentinel.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using database::RedisOptions;
using redistest::RunningRedis;
using testsupport::PrivateSentinels;
using testsupport::RedisCli;

RedisOptions viaSentinels(std::vector<std::string> sentinels, std::string password = "") {
    RedisOptions options;
    options.addr = "127.0.0.1:1";  // never dialled: the Sentinels name the server
    options.sentinels = std::move(sentinels);
    options.master_name = PrivateSentinels::kName;
    options.sentinel_password = std::move(password);
    options.connect_timeout = 1000ms;
    options.read_timeout = 1000ms;
    options.write_timeout = 1000ms;
    return options;
}

std::string bulk(std::string_view s) {
    return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}

TEST(Sentinel, SwitchNoticeNamesTheNewPrimaryOfOurNameOnly) {
    auto message = [](std::string channel, std::string text) {
        database::RespValue v;
        v.type = database::RespType::kArray;
        for (std::string s : {std::string("message"), channel, text}) {
            database::RespValue& element = v.elements.emplace_back();
            element.type = database::RespType::kBulkString;
            element.str = s;
        }
        return v;
    };
    struct Case {
        const char* label;
        database::RespValue message;
        std::optional<std::string> want;  // "host:port"
    };
    const Case cases[] = {
        {"ours", message("+switch-master", "quarn 10.0.0.1 6379 10.0.0.2 6380"), "10.0.0.2:6380"},
        {"another name", message("+switch-master", "other 10.0.0.1 6379 10.0.0.2 6380"),
         std::nullopt},
        {"a name that only starts alike", message("+switch-master", "quarnx 1 2 3 4"),
         std::nullopt},
        {"another channel", message("+sdown", "quarn 10.0.0.1 6379 10.0.0.2 6380"), std::nullopt},
        {"too few words", message("+switch-master", "quarn 10.0.0.1 6379 10.0.0.2"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto got = database::SwitchedPrimary(c.message, "quarn");
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->host + ":" + got->port, *c.want);
        }
    }
}

// The client finds the primary through the Sentinel (the first one listed is down, and the
// Sentinel wants its password), and after a failover writes on the new one: had it kept
// writing on the old primary, which stays a primary for seconds, the new one would not have
// the key.
TEST(Sentinel, TheClientFindsThePrimaryAndFollowsAFailover) {
    PrivateSentinels set("sentinel-secret");
    ASSERT_TRUE(set.up());
    std::string nobody = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    RunningRedis client(viaSentinels({nobody, set.SentinelAddr()}, "sentinel-secret"));
    ASSERT_TRUE(client.Set("before", "1", 0s).ok());
    EXPECT_EQ(RedisCli(set.NodePort(0), {"get", "before"}), "1\n");
    ASSERT_TRUE(set.Failover());
    // The Sentinel may name the new primary a moment before its notice goes out; the old
    // primary, still one, would only be demoted by it seconds later.
    bool landed = false;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (int i = 0; !landed && std::chrono::steady_clock::now() < deadline; ++i) {
        std::string value = std::to_string(i);
        common::Status st = client.Set("after", value, 0s);
        landed = st.ok() && RedisCli(set.NodePort(1), {"get", "after"}) == value + "\n";
        if (!landed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(landed) << "writes after the failover never reached the new primary";
    auto got = client.Get("before");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->value_or("missing"), "1");
}

// A removal that must outlive a failover is answered only once the replica has it too; with the
// replica unable to answer, it fails after the wait rather than pass for done.
TEST(Sentinel, AReplicatedRemovalWaitsForTheReplicaAndFailsWithoutIt) {
    PrivateSentinels set;
    ASSERT_TRUE(set.up());
    RunningRedis client(viaSentinels({set.SentinelAddr()}));
    ASSERT_TRUE(client.Set("session", "t", 0s).ok());
    auto removed = client.Run(client.client().DelReplicated("session"));
    ASSERT_TRUE(removed.ok()) << removed.error().message;
    EXPECT_EQ(*removed, 1);
    EXPECT_EQ(RedisCli(set.NodePort(1), {"exists", "session"}), "0\n");

    ASSERT_TRUE(client.Set("session", "t", 0s).ok());
    ASSERT_EQ(::kill(set.NodePid(1), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    auto unconfirmed = client.Run(client.client().DelReplicated("session"));
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(set.NodePid(1), SIGCONT);
    ASSERT_FALSE(unconfirmed.ok());
    EXPECT_NE(unconfirmed.error().message.find("no replica confirmed"), std::string::npos)
        << unconfirmed.error().message;
    EXPECT_GE(took, 500ms);  // half the read time-out of these options
}

// One operation of the stream: when it ended, and whether it did what it should.
struct Outcome {
    std::chrono::steady_clock::time_point at;
    bool ok;
};

[[gnu::noinline]] void record(std::mutex& mu, std::vector<Outcome>& outcomes, bool ok) {
    std::lock_guard lock(mu);
    outcomes.push_back({std::chrono::steady_clock::now(), ok});
}

// Sessions written and read back through the client, one after another on its loop, while the
// Sentinel fails over: errors only while the primary moves, none once it has moved and the
// client has seen it, and every session written after that is on the new primary.
TEST(Sentinel, SessionStreamOutlivesAFailover) {
    PrivateSentinels set;
    ASSERT_TRUE(set.up());
    RunningRedis redis(viaSentinels({set.SentinelAddr()}));
    database::RedisClient& client = redis.client();
    std::mutex mu;
    std::vector<Outcome> outcomes;
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    auto stream = [&]() -> asio::awaitable<void> {
        for (int i = 0; !stop; ++i) {
            std::string key = "session:" + std::to_string(i);
            common::Status set_st = co_await client.Set(key, "v" + std::to_string(i), 60s);
            bool ok = set_st.ok();
            if (ok) {
                auto got = co_await client.Get(key);
                ok = got.ok() && got->value_or("") == "v" + std::to_string(i);
            }
            record(mu, outcomes, ok);
            written = i + 1;
            asio::steady_timer pause(redis.loop(), 5ms);
            std::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    };
    std::thread runner([&] { redis.Run(stream()); });
    std::this_thread::sleep_for(300ms);
    auto failover_start = std::chrono::steady_clock::now();
    bool switched = set.Failover();
    auto switched_at = std::chrono::steady_clock::now();
    int first_after = written.load();
    std::this_thread::sleep_for(3000ms);
    stop = true;
    runner.join();
    ASSERT_TRUE(switched);

    std::lock_guard lock(mu);
    int before = 0, after = 0, failed = 0, failed_late = 0;
    for (const Outcome& o : outcomes) {
        if (o.at < failover_start) {
            before += 1;
            EXPECT_TRUE(o.ok) << "an error before the failover";
        } else if (o.at > switched_at + 1500ms) {
            after += 1;
            failed_late += !o.ok;
        }
        failed += !o.ok;
    }
    EXPECT_GT(before, 10);
    EXPECT_GT(after, 10);
    EXPECT_EQ(failed_late, 0) << "errors after the switch had settled";
    // Ones written after the switch had settled are on the new primary.
    int last = written.load() - 1;
    ASSERT_GT(last, first_after);
    EXPECT_EQ(RedisCli(set.NodePort(1), {"get", "session:" + std::to_string(last)}),
              "v" + std::to_string(last) + "\n");
    std::cout << "stream: " << outcomes.size() << " operations, " << failed
              << " failed during the failover\n";
}

std::string namedAnswer(const std::string& addr) {
    std::size_t colon = addr.rfind(':');
    return "*2\r\n" + bulk(addr.substr(0, colon)) + bulk(addr.substr(colon + 1));
}

const std::string kSubscribed = "*3\r\n" + bulk("subscribe") + bulk("+switch-master") + ":1\r\n";

std::uint16_t portOf(const std::string& addr) {
    return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// A server the Sentinel names answers that it is a replica, or turns READONLY under an open
// connection: either way the Sentinel is asked again, and the command lands on the primary it
// names then. The Sentinel here is a fake that names node A until A is made a replica, then A
// once more (late), then node B.
TEST(Sentinel, ReadonlyAndReplicaRoleLeadToAskingAgain) {
    redistest::PrivateRedis a;
    redistest::PrivateRedis b;
    std::mutex mu;
    bool demoted = false;
    int asked = 0;
    int asked_since = 0;  // since A was made a replica
    redistest::FakeRedis sentinel([&](const redistest::Command& cmd, int) {
        if (cmd[0] == "subscribe") return redistest::Answer{kSubscribed};
        std::lock_guard lock(mu);
        ++asked;
        if (!demoted) return redistest::Answer{namedAnswer(a.Addr())};
        return redistest::Answer{namedAnswer(asked_since++ == 0 ? a.Addr() : b.Addr())};
    });
    RunningRedis client(viaSentinels({sentinel.Addr()}));
    ASSERT_TRUE(client.Set("k1", "1", 0s).ok());
    // The client asked, and so does the watch once subscribed; both must be done before A
    // is demoted, or the watch could take the late answer.
    ASSERT_TRUE(testsupport::WaitUntil(5s, 10ms, [&] {
        std::lock_guard lock(mu);
        return asked >= 2;
    }));
    {
        std::lock_guard lock(mu);
        demoted = true;
    }
    // A becomes a replica without closing the client's connection.
    RedisCli(portOf(a.Addr()), {"replicaof", "127.0.0.1", std::to_string(portOf(b.Addr()))});
    auto readonly = client.Do({"set", "probe", "x"});
    ASSERT_TRUE(readonly.ok()) << readonly.error().message;
    EXPECT_EQ(RedisCli(portOf(b.Addr()), {"get", "probe"}), "x\n");
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(asked_since, 2) << "again A (a replica now), then B";
    }
    // A primary with a replica would wait for it on SIGTERM.
    RedisCli(portOf(a.Addr()), {"replicaof", "no", "one"});
}

// The watch hears of a failover that sent its notice to nobody, or whose notice came in the
// same read as the subscription's confirmation. A and B are both writable primaries here, so
// a client that missed the switch would go on writing on A without any error.
TEST(Sentinel, TheWatchCatchesUpWithASwitchItCouldNotHear) {
    enum class Miss { kWhileSubscribing, kReadWithTheConfirmation };
    for (Miss miss : {Miss::kWhileSubscribing, Miss::kReadWithTheConfirmation}) {
        SCOPED_TRACE(miss == Miss::kWhileSubscribing ? "while subscribing" : "read with it");
        redistest::PrivateRedis a;
        redistest::PrivateRedis b;
        std::mutex mu;
        std::condition_variable cv;
        bool switched = false;
        redistest::FakeRedis sentinel([&](const redistest::Command& cmd, int) {
            std::unique_lock lock(mu);
            if (cmd[0] != "subscribe") {
                return redistest::Answer{namedAnswer(switched ? b.Addr() : a.Addr())};
            }
            if (miss == Miss::kReadWithTheConfirmation) {
                std::string notice = "quarn 127.0.0.1 " + std::to_string(portOf(a.Addr())) +
                                     " 127.0.0.1 " + std::to_string(portOf(b.Addr()));
                return redistest::Answer{kSubscribed + "*3\r\n" + bulk("message") +
                                         bulk("+switch-master") + bulk(notice)};
            }
            // Held until the failover has happened, with no notice of it.
            cv.wait_for(lock, 5s, [&] { return switched; });
            return redistest::Answer{kSubscribed};
        });
        RunningRedis client(viaSentinels({sentinel.Addr()}));
        ASSERT_TRUE(client.Set("k1", "1", 0s).ok());
        if (miss == Miss::kWhileSubscribing) {
            ASSERT_TRUE(
                testsupport::WaitUntil(5s, 10ms, [&] { return sentinel.Count("subscribe") > 0; }));
            std::lock_guard lock(mu);
            switched = true;
            cv.notify_all();
        }
        int i = 0;
        EXPECT_TRUE(testsupport::WaitUntil(5s, 10ms, [&] {
            std::string value = std::to_string(++i);
            return client.Set("after", value, 0s).ok() &&
                   RedisCli(portOf(b.Addr()), {"get", "after"}) == value + "\n";
        })) << "writes never moved to the new primary";
    }
}

// A fake Sentinel that names `primary` and takes every subscription.
redistest::FakeRedis::Handler namingSentinel(const std::string& primary) {
    return [primary](const redistest::Command& cmd, int) {
        if (cmd[0] == "subscribe") return redistest::Answer{kSubscribed};
        return redistest::Answer{namedAnswer(primary)};
    };
}

// A Sentinel behind a link that drops every packet is as quiet as one with no news, and its
// notices would arrive only once the link heals. The watch leaves it when its ping goes
// unanswered and learns the primary from the next Sentinel; had it waited on, writes would have
// stayed on the old primary, which takes them until the Sentinels demote it.
TEST(Sentinel, TheWatchLeavesASentinelThatFellSilent) {
    redistest::PrivateRedis a;
    redistest::PrivateRedis b;
    std::mutex mu;
    std::condition_variable cv;
    bool silent = false;
    redistest::FakeRedis first([&](const redistest::Command& cmd, int) {
        std::unique_lock lock(mu);
        if (cmd[0] == "subscribe") return redistest::Answer{kSubscribed};
        if (cmd[0] == "ping") {
            // No answer and no close, as a lost link would have it.
            cv.wait_for(lock, 5s, [&] { return !silent; });
            return redistest::Answer{"*2\r\n" + bulk("pong") + bulk("")};
        }
        return redistest::Answer{namedAnswer(a.Addr())};
    });
    redistest::FakeRedis second(namingSentinel(b.Addr()));
    RunningRedis client(viaSentinels({first.Addr(), second.Addr()}));
    ASSERT_TRUE(client.Set("k1", "1", 0s).ok());
    ASSERT_TRUE(testsupport::WaitUntil(5s, 10ms, [&] { return first.Count("ping") > 0; }))
        << "the watch never looked whether its Sentinel was still there";
    {
        std::lock_guard lock(mu);
        silent = true;
    }
    int i = 0;
    EXPECT_TRUE(testsupport::WaitUntil(5s, 10ms, [&] {
        std::string value = std::to_string(++i);
        return client.Set("after", value, 0s).ok() &&
               RedisCli(portOf(b.Addr()), {"get", "after"}) == value + "\n";
    })) << "the watch stayed on the silent Sentinel";
    EXPECT_GT(second.Count("subscribe"), 0);
    {
        std::lock_guard lock(mu);
        silent = false;
    }
    cv.notify_all();
}

// The watch waits on its Sentinel for as long as the loop runs, so the loop never runs out of
// work, until the watch is told to stop or its owner goes: then it ends on the loop, which then
// has nothing left to do. It also learnt the primary that the Sentinel named once subscribed.
TEST(SentinelWatch, EndsOnItsLoopWhenStoppedOrItsOwnerGoes) {
    redistest::PrivateRedis primary;
    redistest::FakeRedis sentinel(namingSentinel(primary.Addr()));
    for (bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "owner goes" : "stopped");
        asio::io_context loop;
        auto target = std::make_shared<database::RedisTarget>(viaSentinels({sentinel.Addr()}));
        auto watch = std::make_unique<database::SentinelWatch>(loop, target);
        std::atomic<bool> ran_out{false};
        std::thread runner([&] {
            loop.run();
            ran_out = true;
        });
        const int asked_before = sentinel.Count("sentinel");
        ASSERT_TRUE(testsupport::WaitUntil(5s, 10ms, [&] {
            return target->Current().where.ok() && sentinel.Count("sentinel") > asked_before;
        }));
        EXPECT_EQ(target->Current().where->port, std::to_string(portOf(primary.Addr())));
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(ran_out) << "the loop ran out of work while the watch listened";
        if (destroyed) {
            watch.reset();
        } else {
            watch->Stop();
        }
        EXPECT_TRUE(testsupport::WaitUntil(5s, 10ms, [&] { return ran_out.load(); }));
        loop.stop();  // only so that a watch that failed to end does not hang the test
        runner.join();
    }
}

// However many loops serve requests, and with another client following the same target (as the
// readiness probe does), the Sentinels are watched once, on one connection.
TEST(SentinelWatch, OnePerTargetWhateverUsesIt) {
    redistest::PrivateRedis primary;
    redistest::FakeRedis sentinel(namingSentinel(primary.Addr()));
    RedisOptions options = viaSentinels({sentinel.Addr()});
    asio::io_context a, b, c, probe_loop;
    asio::io_context* const loops[] = {&a, &b, &c};
    database::RDB redis(loops, options);
    RedisOptions probe_limits = options;
    probe_limits.pool_size = 1;
    probe_limits.max_retries = 0;
    database::RedisClient probe(probe_loop, redis.target(), probe_limits);
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
    std::vector<std::thread> threads;
    for (asio::io_context* loop : loops) {
        busy.push_back(asio::make_work_guard(*loop));
        threads.emplace_back([loop] { loop->run(); });
    }
    std::atomic<int> answered{0};
    for (asio::io_context* loop : loops) {
        asio::co_spawn(
            *loop,
            [&]() -> asio::awaitable<void> {
                database::RedisClient* client = co_await redis.Client();
                answered += (co_await client->Ping()).ok();
            },
            asio::detached);
    }
    EXPECT_TRUE(redistest::RunOn(probe_loop, probe.Ping()).ok());
    EXPECT_TRUE(testsupport::WaitUntil(5s, 10ms, [&] { return answered == 3; }));
    // Time for a second watch, were there one, to subscribe too.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sentinel.Count("subscribe"), 1);
    redis.StopWatch();
    busy.clear();
    for (std::thread& t : threads) t.join();
}

}  // namespace
