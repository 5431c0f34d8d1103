// The client against real redis-server processes: the shared one of the test run, and private
// ones where a test needs a password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/redis/client_on_loop.h"
#include "database/redis/private_redis.h"
#include "database/redis/rdb.h"
#include "database/redis/redis_options.h"
#include "support/services.h"

namespace database {
namespace {

using redistest::ClientOnLoop;
using redistest::PrivateRedis;
using std::chrono::seconds;

RedisOptions sharedServer() {
    // Only the address is set; every other option keeps the default of RedisOptions.
    RedisOptions options;
    options.addr = testsupport::ServicesEnv().at("REDIS_ADDR");
    return options;
}

// Keys of this process only, so tests that share the server never meet each other's data.
std::uint64_t ownId(int n) { return 1'000'000'000ull * static_cast<unsigned>(n) + ::getpid(); }

// Keys shaped like the accounts' sessions, which are what this client stores.
std::string sessionKey(std::uint64_t id) { return "session:" + std::to_string(id); }

TEST(RedisSessions, StoresReadsAndRemovesASession) {
    ClientOnLoop client(sharedServer());
    const std::string key = sessionKey(ownId(1));
    struct Case {
        seconds lifetime;
        std::int64_t ttl;  // as the server reports it; -1: no expiry
    };
    // One key throughout: each store must replace both the value and the expiry of the last.
    const std::vector<Case> cases = {
        {seconds(24 * 3600), 86400}, {seconds(0), -1}, {seconds(3600), 3600}, {seconds(-7200), -1}};
    // The order of the cases matters. A zero or negative lifetime stores without expiry, and each
    // such case follows one that set an expiry, so a store that left the old expiry in place would
    // report about 86400 or 3600 instead of -1.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.lifetime.count());
        // The token differs on each pass, so a store that did not replace the value would show as
        // the token of the pass before.
        const std::string token = "token-" + std::to_string(i);
        ASSERT_TRUE(client.Set(key, token, c.lifetime).ok());
        auto got = client.Get(key);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->value_or("<missing>"), token);
        auto ttl = client.Do({"ttl", key});
        ASSERT_TRUE(ttl.ok()) << ttl.error().message;
        EXPECT_LE(ttl->integer, c.ttl);
        // A second may pass between the store and the question, so a lifetime of 3600 accepts 3599
        // or 3600. Without expiry both bounds are -1, which also rules out the -2 that the server
        // reports for a missing key.
        EXPECT_GE(ttl->integer, c.ttl > 0 ? c.ttl - 1 : c.ttl);
    }
    auto removed = client.Del(key);
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, 1);
    auto gone = client.Get(key);
    ASSERT_TRUE(gone.ok()) << "a missing key is not a failure";
    EXPECT_FALSE(gone->has_value());
    // Removing a missing key succeeds with a count of 0, so callers may repeat a removal.
    auto again = client.Del(key);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0);
}

TEST(RedisSessions, DelIfEqualRemovesOnlyTheGivenValue) {
    ClientOnLoop client(sharedServer());
    const std::string key = sessionKey(ownId(4));
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // nullopt: no key
        std::string given;
        std::int64_t removed;
    };
    // The s suffix keeps the whole literal. As plain C strings, "a\0b" and "a\0c" would both end
    // at the zero byte and become "a", and the last case would compare equal values.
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
        // Each case starts without the key. The "no key" case depends on it: the case before
        // leaves "token-a" stored, which is just the value given here, and it would be removed.
        ASSERT_TRUE(client.Del(key).ok());
        if (c.stored) {
            ASSERT_TRUE(client.Set(key, *c.stored, seconds(60)).ok());
        }
        auto removed = client.DelIfEqual(key, c.given);
        ASSERT_TRUE(removed.ok()) << removed.error().message;
        EXPECT_EQ(*removed, c.removed);
        auto left = client.Get(key);
        ASSERT_TRUE(left.ok());
        // A refused removal must leave the stored value untouched. For "no key", c.stored is
        // itself nullopt, so a missing key is expected there too.
        EXPECT_EQ(*left, c.removed == 1 ? std::nullopt : c.stored);
    }
    // The last case leaves a string under the key, and rpush on a string is an error, so the key
    // must go before a list can take its place.
    ASSERT_TRUE(client.Del(key).ok());
    ASSERT_TRUE(client.Do({"rpush", key, "x"}).ok());
    EXPECT_FALSE(client.DelIfEqual(key, "x").ok()) << "a key of another type is a failure";
    EXPECT_TRUE(client.Del(key).ok());
}

TEST(RedisSessions, ValuesOfAnySizeAndByteComeBackWhole) {
    ClientOnLoop client(sharedServer());
    const std::string key = sessionKey(ownId(3));
    // Around the size of a connection's first read buffer, and far beyond it.
    for (std::size_t size : {0, 1, 16 * 1024 - 5, 16 * 1024, 16 * 1024 + 1, 5 << 20}) {
        SCOPED_TRACE(size);
        std::string value(size, '\0');
        // The pattern repeats every 7 bytes: index 2 is a zero byte, index 6 is 'x', index 7 is
        // '\r' again. It holds the protocol's line end and some of its type markers, so a reader
        // that searched the value for a line end instead of counting bytes would cut it short.
        for (std::size_t i = 0; i < size; ++i) value[i] = "\r\n\0$*-x"[i % 7];
        ASSERT_TRUE(client.Set(key, value, seconds(60)).ok());
        auto got = client.Get(key);
        ASSERT_TRUE(got.ok()) << got.error().message;
        // With size 0 this tells a stored empty value from a missing key.
        ASSERT_TRUE(got->has_value());
        // Compared inside EXPECT_TRUE, so that a mismatch does not print values of up to 5 MiB.
        EXPECT_TRUE(**got == value);
    }
    EXPECT_TRUE(client.Del(key).ok());
}

TEST(RedisSessions, KeyOfAnotherTypeIsAFailureNotAMiss) {
    ClientOnLoop client(sharedServer());
    const std::string key = sessionKey(ownId(2));
    ASSERT_TRUE(client.Do({"rpush", key, "x"}).ok());
    auto got = client.Get(key);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message,
              "WRONGTYPE Operation against a key holding the wrong kind of value");
    // The list was pushed without an expiry, so it would stay on the shared server if it were not
    // removed here.
    EXPECT_TRUE(client.Del(key).ok());
}

// Callers on several loops at once, more than there are connections, so that they wait for one
// another and connections move between the loops: each still reads only its own replies.
TEST(RedisSessions, ConcurrentCallersEachGetTheirOwnReplies) {
    RedisOptions options = sharedServer();
    // Sixteen callers share at most four connections.
    options.pool_size = 4;
    constexpr int kLoops = 4;
    constexpr int kCallersPerLoop = 4;
    asio::io_context contexts[kLoops];
    asio::io_context* const loops[kLoops] = {&contexts[0], &contexts[1], &contexts[2],
                                             &contexts[3]};
    // Declared after the contexts, so it is destroyed before the loops it refers to.
    RDB redis(loops, options);
    std::atomic<int> wrong{0}, done{0};
    for (int l = 0; l < kLoops; ++l) {
        for (int c = 0; c < kCallersPerLoop; ++c) {
            // Numbers the callers 0 to 15 across the loops: loop 2, caller 3 is 11. Their keys use
            // ownId(10) to ownId(25), clear of the numbers the other tests take.
            const int t = l * kCallersPerLoop + c;
            asio::co_spawn(
                contexts[l],
                [&, t]() -> asio::awaitable<void> {
                    RedisClient* client = co_await redis.Client();
                    const std::string key = sessionKey(ownId(10 + t));
                    for (int i = 0; i < 200; ++i) {
                        const std::string value = std::to_string(t) + "/" + std::to_string(i);
                        common::Status set = co_await client->Set(key, value, seconds(60));
                        auto got = co_await client->Get(key);
                        // Adds one for a failed store, a failed read or a foreign value. The order
                        // matters: got is looked into only after got.ok() holds.
                        wrong += !set.ok() || !got.ok() || got->value_or("") != value;
                    }
                    wrong += !(co_await client->Del(key)).ok();
                    ++done;
                },
                asio::detached);
        }
    }
    std::vector<std::thread> threads;
    // run() returns once its loop has no work left, so the counters are final after the joins.
    for (asio::io_context& loop : contexts) threads.emplace_back([&loop] { loop.run(); });
    for (auto& t : threads) t.join();
    // Catches callers that never finished, which wrong alone would miss: an exception leaving a
    // detached coroutine is dropped.
    EXPECT_EQ(done, kLoops * kCallersPerLoop);
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(redis.pool().Open(), 4u);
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RedisOptions options;
        options.addr = c.addr;
        options.password = c.password;
        ClientOnLoop client(options);
        // Constructing the client returns no status, so a failed start-up is read from its first
        // command.
        common::Status st = client.Ping();
        if (!c.error.empty()) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(st.ok()) << st.error().message;
        auto info = client.Do({"client", "info"});
        ASSERT_TRUE(info.ok()) << info.error().message;
        // The server describes the asking connection as fields separated by spaces; the leading
        // space makes the match begin at a field's name.
        EXPECT_NE(info->str.find(" resp=3"), std::string::npos) << info->str;
    }
}

}  // namespace
}  // namespace database
