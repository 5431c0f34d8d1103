#include "database/redis/sentinel.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/redis/async_client.h"
#include "database/redis/either_client.h"
#include "database/redis/fake_redis.h"
#include "database/redis/private_redis.h"
#include "support/private_sentinel.h"

namespace {

using namespace std::chrono_literals;
using database::RedisOptions;
using redistest::Kind;
using testsupport::PrivateSentinels;
using testsupport::RedisCli;

RedisOptions ViaSentinels(std::vector<std::string> sentinels, std::string password = "") {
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

std::string Bulk(std::string_view s) {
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

// Each client finds the primary through the Sentinel (the first one listed is down, and the
// Sentinel wants its password), and after a failover writes on the new one: had it kept
// writing on the old primary, which stays a primary for seconds, the new one would not have
// the key.
TEST(Sentinel, EachClientFindsThePrimaryAndFollowsAFailover) {
    for (Kind kind : redistest::kKinds) {
        SCOPED_TRACE(redistest::Name(kind));
        PrivateSentinels set("sentinel-secret");
        ASSERT_TRUE(set.up());
        std::string nobody = "127.0.0.1:" + std::to_string(testsupport::FreePort());
        auto client = redistest::MakeClient(
            kind, ViaSentinels({nobody, set.SentinelAddr()}, "sentinel-secret"));
        ASSERT_TRUE(client->Set("before", "1", 0s).ok());
        EXPECT_EQ(RedisCli(set.NodePort(0), {"get", "before"}), "1\n");
        ASSERT_TRUE(set.Failover());
        // The Sentinel may name the new primary a moment before its notice goes out; the old
        // primary, still one, would only be demoted by it seconds later.
        bool landed = false;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        for (int i = 0; !landed && std::chrono::steady_clock::now() < deadline; ++i) {
            std::string value = std::to_string(i);
            common::Status st = client->Set("after", value, 0s);
            landed = st.ok() && RedisCli(set.NodePort(1), {"get", "after"}) == value + "\n";
            if (!landed) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(landed) << "writes after the failover never reached the new primary";
        auto got = client->Get("before");
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->value_or("missing"), "1");
    }
}

// One operation of the stream: when it ended, and whether it did what it should.
struct Outcome {
    std::chrono::steady_clock::time_point at;
    bool ok;
};

[[gnu::noinline]] void Record(std::mutex& mu, std::vector<Outcome>& outcomes, bool ok) {
    std::lock_guard lock(mu);
    outcomes.push_back({std::chrono::steady_clock::now(), ok});
}

// Sessions written and read back through the async client, one after another on its loop,
// while the Sentinel fails over: errors only while the primary moves, none once it has moved
// and the client has seen it, and every session written after that is on the new primary.
TEST(Sentinel, SessionStreamThroughTheAsyncClientOutlivesAFailover) {
    PrivateSentinels set;
    ASSERT_TRUE(set.up());
    asio::io_context loop;
    database::AsyncRedisClient client(loop, ViaSentinels({set.SentinelAddr()}));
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
            Record(mu, outcomes, ok);
            written = i + 1;
            asio::steady_timer pause(loop, 5ms);
            std::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    };
    asio::co_spawn(loop, stream(), [](const std::exception_ptr& e) {
        if (e) std::rethrow_exception(e);
    });
    std::thread runner([&] { loop.run(); });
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

// A server the Sentinel names answers that it is a replica, or turns READONLY under an open
// connection: either way the Sentinel is asked again, and the command lands on the primary it
// names then. The Sentinel here is a fake that names node A twice (the second time late, when
// A has been made a replica), then node B.
TEST(Sentinel, ReadonlyAndReplicaRoleLeadToAskingAgain) {
    for (Kind kind : redistest::kKinds) {
        SCOPED_TRACE(redistest::Name(kind));
        redistest::PrivateRedis a;
        redistest::PrivateRedis b;
        std::mutex mu;
        std::vector<std::string> named = {a.Addr(), a.Addr(), b.Addr()};
        std::size_t asked = 0;
        redistest::FakeRedis sentinel([&](const redistest::Command& cmd, int) {
            if (cmd[0] == "subscribe") {
                return redistest::Answer{"*3\r\n" + Bulk("subscribe") + Bulk("+switch-master") +
                                         ":1\r\n"};
            }
            std::lock_guard lock(mu);
            std::string addr = named[std::min(asked++, named.size() - 1)];
            std::size_t colon = addr.rfind(':');
            return redistest::Answer{"*2\r\n" + Bulk(addr.substr(0, colon)) +
                                     Bulk(addr.substr(colon + 1))};
        });
        auto client = redistest::MakeClient(kind, ViaSentinels({sentinel.Addr()}));
        ASSERT_TRUE(client->Set("k1", "1", 0s).ok());
        auto port = [](const std::string& addr) {
            return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
        };
        // A becomes a replica without closing the client's connection.
        RedisCli(port(a.Addr()), {"replicaof", "127.0.0.1", std::to_string(port(b.Addr()))});
        auto readonly = client->Do({"set", "probe", "x"});
        ASSERT_TRUE(readonly.ok()) << readonly.error().message;
        EXPECT_EQ(RedisCli(port(b.Addr()), {"get", "probe"}), "x\n");
        {
            std::lock_guard lock(mu);
            EXPECT_EQ(asked, 3u) << "first A, again A (a replica now), then B";
        }
        // A primary with a replica would wait for it on SIGTERM.
        RedisCli(port(a.Addr()), {"replicaof", "no", "one"});
    }
}

}  // namespace
