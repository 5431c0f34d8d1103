// Both clients against real redis-server processes: the shared one of the test run, and private
// ones where a test needs a password or has to stop and restart the server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/redis/either_client.h"
#include "database/redis/private_redis.h"
#include "database/redis/redis.h"
#include "database/redis/redis_options.h"
#include "support/services.h"

namespace database {
namespace {

using Clock = std::chrono::steady_clock;
using redistest::Kind;
using redistest::kKinds;
using redistest::MakeClient;
using redistest::Name;
using redistest::PrivateRedis;
using std::chrono::milliseconds;
using std::chrono::seconds;

RedisOptions sharedServer() {
    RedisOptions options;
    options.addr = testsupport::ServicesEnv().at("REDIS_ADDR");
    return options;
}

// Keys of this process only, so tests that share the server never meet each other's data.
std::uint64_t ownId(int n) { return 1'000'000'000ull * static_cast<unsigned>(n) + ::getpid(); }

// Keys shaped like the accounts' sessions, which are what this client stores.
std::string sessionKey(std::uint64_t id) { return "session:" + std::to_string(id); }

TEST(RedisSessions, StoresReadsAndRemovesASession) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        auto client = MakeClient(kind, sharedServer());
        const std::string key = sessionKey(ownId(1));
        struct Case {
            seconds lifetime;
            std::int64_t ttl;  // as the server reports it; -1: no expiry
        };
        // One key throughout: each store must replace both the value and the expiry of the last.
        const std::vector<Case> cases = {{seconds(24 * 3600), 86400},
                                         {seconds(0), -1},
                                         {seconds(3600), 3600},
                                         {seconds(-7200), -1}};
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.lifetime.count());
            const std::string token = "token-" + std::to_string(i);
            ASSERT_TRUE(client->Set(key, token, c.lifetime).ok());
            auto got = client->Get(key);
            ASSERT_TRUE(got.ok()) << got.error().message;
            EXPECT_EQ(got->value_or("<missing>"), token);
            auto ttl = client->Do({"ttl", key});
            ASSERT_TRUE(ttl.ok()) << ttl.error().message;
            EXPECT_LE(ttl->integer, c.ttl);
            EXPECT_GE(ttl->integer, c.ttl > 0 ? c.ttl - 1 : c.ttl);
        }
        auto removed = client->Del(key);
        ASSERT_TRUE(removed.ok());
        EXPECT_EQ(*removed, 1);
        auto gone = client->Get(key);
        ASSERT_TRUE(gone.ok()) << "a missing key is not a failure";
        EXPECT_FALSE(gone->has_value());
        auto again = client->Del(key);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*again, 0);
    }
}

TEST(RedisSessions, DelIfEqualRemovesOnlyTheGivenValue) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        auto client = MakeClient(kind, sharedServer());
        const std::string key = sessionKey(ownId(4));
        using namespace std::string_literals;
        struct Case {
            const char* name;
            std::optional<std::string> stored;  // nullopt: no key
            std::string given;
            std::int64_t removed;
        };
        const Case cases[] = {
            {"same value", "token-a", "token-a", 1},
            {"another value", "token-b", "token-a", 0},
            {"a prefix of it", "token-a", "token-", 0},
            {"a longer one", "token-a", "token-ab", 0},
            {"no key", std::nullopt, "token-a", 0},
            {"same bytes past a zero byte", "a\0b"s, "a\0b"s, 1},
            {"other bytes past a zero byte", "a\0b"s, "a\0c"s, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(client->Del(key).ok());
            if (c.stored) {
                ASSERT_TRUE(client->Set(key, *c.stored, seconds(60)).ok());
            }
            auto removed = client->DelIfEqual(key, c.given);
            ASSERT_TRUE(removed.ok()) << removed.error().message;
            EXPECT_EQ(*removed, c.removed);
            auto left = client->Get(key);
            ASSERT_TRUE(left.ok());
            EXPECT_EQ(*left, c.removed == 1 ? std::nullopt : c.stored);
        }
        ASSERT_TRUE(client->Del(key).ok());
        ASSERT_TRUE(client->Do({"rpush", key, "x"}).ok());
        EXPECT_FALSE(client->DelIfEqual(key, "x").ok()) << "a key of another type is a failure";
        EXPECT_TRUE(client->Del(key).ok());
    }
}

TEST(RedisSessions, ValuesOfAnySizeAndByteComeBackWhole) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        auto client = MakeClient(kind, sharedServer());
        const std::string key = sessionKey(ownId(3));
        // Around the size of a connection's first read buffer, and far beyond it.
        for (std::size_t size : {0, 1, 16 * 1024 - 5, 16 * 1024, 16 * 1024 + 1, 5 << 20}) {
            SCOPED_TRACE(size);
            std::string value(size, '\0');
            for (std::size_t i = 0; i < size; ++i) value[i] = "\r\n\0$*-x"[i % 7];
            ASSERT_TRUE(client->Set(key, value, seconds(60)).ok());
            auto got = client->Get(key);
            ASSERT_TRUE(got.ok()) << got.error().message;
            ASSERT_TRUE(got->has_value());
            EXPECT_TRUE(**got == value);
        }
        EXPECT_TRUE(client->Del(key).ok());
    }
}

TEST(RedisSessions, KeyOfAnotherTypeIsAFailureNotAMiss) {
    for (Kind kind : kKinds) {
        SCOPED_TRACE(Name(kind));
        auto client = MakeClient(kind, sharedServer());
        const std::string key = sessionKey(ownId(2));
        ASSERT_TRUE(client->Do({"rpush", key, "x"}).ok());
        auto got = client->Get(key);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message,
                  "WRONGTYPE Operation against a key holding the wrong kind of value");
        EXPECT_TRUE(client->Del(key).ok());
    }
}

TEST(RedisSessions, ConcurrentCallersEachGetTheirOwnReplies) {
    RedisOptions options = sharedServer();
    options.pool_size = 4;  // fewer connections than callers, so they must wait and share
    RedisClient client(options);
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 16; ++t) {
        callers.emplace_back([&, t] {
            const std::string key = sessionKey(ownId(10 + t));
            for (int i = 0; i < 200; ++i) {
                const std::string value = std::to_string(t) + "/" + std::to_string(i);
                auto got = client.Set(key, value, seconds(60)).ok() ? client.Get(key)
                                                                    : common::MakeError("set");
                wrong += !got.ok() || got->value_or("") != value;
            }
            wrong += !client.Del(key).ok();
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong, 0);
}

TEST(RedisConnect, GreetsWithProtocol3AndReportsStartUpFailures) {
    PrivateRedis guarded("hunter2");
    struct Case {
        const char* name;
        std::string addr;
        std::string password;
        std::string error;  // empty: connects
    };
    const std::vector<Case> cases = {
        {"open server", sharedServer().addr, "", ""},
        {"right password", guarded.Addr(), "hunter2", ""},
        {"missing password", guarded.Addr(), "", "NOAUTH Authentication required."},
        {"wrong password", guarded.Addr(), "hunter3",
         "failed to authenticate: WRONGPASS invalid username-password pair or user is "
         "disabled."},
    };
    for (Kind kind : kKinds) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(Name(kind)) + ": " + c.name);
            RedisOptions options;
            options.addr = c.addr;
            options.password = c.password;
            // The blocking client goes through the start-up call; the other one is not used at
            // start, so its first PING stands in.
            std::unique_ptr<redistest::EitherClient> async;
            common::Status st = common::Ok();
            if (kind == Kind::kBlocking) {
                st = ConnectRedis(options);
                ASSERT_NE(RDB, nullptr) << "the client is kept even when the first PING fails";
            } else {
                async = MakeClient(kind, options);
                st = async->Ping();
            }
            if (!c.error.empty()) {
                ASSERT_FALSE(st.ok());
                EXPECT_EQ(st.error().message, c.error);
                continue;
            }
            ASSERT_TRUE(st.ok()) << st.error().message;
            auto info = async ? async->Do({"client", "info"}) : RDB->Do({"client", "info"});
            ASSERT_TRUE(info.ok()) << info.error().message;
            EXPECT_NE(info->str.find(" resp=3"), std::string::npos) << info->str;
        }
    }
}

TEST(RedisConnect, StoppedServerFailsFastAndARestartedOneIsUsedAgain) {
    for (bool probe_while_down : {true, false}) {
        SCOPED_TRACE(probe_while_down ? "probed while down" : "restarted at once");
        PrivateRedis server;
        RedisOptions options;
        options.addr = server.Addr();
        RedisClient client(options);
        // Several callers at once leave several idle connections, all of which the restart
        // will silently break.
        std::vector<std::thread> callers;
        for (int t = 0; t < 8; ++t) {
            callers.emplace_back([&] {
                for (int i = 0; i < 20; ++i) EXPECT_TRUE(client.Get("k").ok());
            });
        }
        for (auto& c : callers) c.join();
        server.Stop();
        if (probe_while_down) {
            auto start = Clock::now();
            auto got = client.Get("k");
            auto took = Clock::now() - start;
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message.rfind("dial 127.0.0.1:", 0), 0) << got.error().message;
            EXPECT_LT(took, milliseconds(1000));
        }
        server.Start();
        ASSERT_TRUE(client.Set("k", "back", seconds(60)).ok());
        auto got = client.Get("k");
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->value_or("<missing>"), "back");
    }
}

}  // namespace
}  // namespace database
