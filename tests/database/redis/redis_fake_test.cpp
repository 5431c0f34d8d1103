// The client against a server whose every byte the test controls: what goes on the wire, and
// what happens when the answers are wrong, late, cut short or missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/redis/client_on_loop.h"
#include "database/redis/conn_fault.h"
#include "database/redis/fake_redis.h"
#include "database/redis/redis_client.h"
#include "database/redis/redis_options.h"
#include "database/redis/retry_rules.h"

namespace database {
namespace {

using redistest::Answer;
using redistest::ClientOnLoop;
using redistest::Command;
using redistest::FakeRedis;
using redistest::Since;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The read time-out is long enough that a busy machine does not turn a slow answer into a
// retry; the tests of read time-outs shorten it.
RedisOptions quickOptions(const FakeRedis& fake) {
    // The number of retries is left at its default, and the tests below depend on that: a fault
    // that persists is met four times, by the first try and three retries.
    RedisOptions options;
    options.addr = fake.Addr();
    options.connect_timeout = milliseconds(1000);
    options.read_timeout = milliseconds(3000);
    options.write_timeout = milliseconds(300);
    return options;
}

bool startsWith(const Command& cmd, const Command& prefix) {
    // The size check has to come first: std::equal walks the whole prefix and would read past the
    // end of a shorter command.
    return cmd.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), cmd.begin());
}

TEST(RedisWire, NewConnectionGreetsTheServerBeforeTheCommand) {
    struct Case {
        const char* name;
        std::string password;
        bool hello_refused;
        std::vector<Command> want;
    };
    const Command maint = {"client", "maint_notifications", "on", "moving-endpoint-type",
                           "internal-ip"};
    const Command name = {"client", "setinfo", "lib-name", "quarn-api"};
    const Command version = {"client", "setinfo", "lib-ver", "*"};
    const Command get = {"get", "session:7"};
    const std::vector<Case> cases = {
        {"protocol 3, no password", "", false, {{"hello", "3"}, maint, name, version, get}},
        {"protocol 2, no password", "", true, {{"hello", "3"}, maint, name, version, get}},
        {"protocol 3 with password",
         "s3cret",
         false,
         {{"hello", "3", "auth", "default", "s3cret"}, maint, name, version, get}},
        {"protocol 2 with password",
         "s3cret",
         true,
         {{"hello", "3", "auth", "default", "s3cret"},
          {"auth", "s3cret"},
          maint,
          name,
          version,
          get}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRedis fake([&](const Command& cmd, int) {
            if (cmd[0] == "hello" && c.hello_refused) return Answer{"-ERR unknown command\r\n"};
            if (cmd[0] == "hello") return Answer{"%1\r\n+proto\r\n:3\r\n"};
            if (cmd[0] == "get") return Answer{"$5\r\nvalue\r\n"};
            return Answer{"+OK\r\n"};
        });
        RedisOptions options = quickOptions(fake);
        options.password = c.password;
        ClientOnLoop client(options);
        auto got = client.Get("session:7");
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->value_or("<missing>"), "value");
        std::vector<Command> sent = fake.Commands(0);
        for (auto& cmd : sent) {
            if (startsWith(cmd, {"client", "setinfo", "lib-ver"}) && cmd.size() == 4) {
                EXPECT_FALSE(cmd[3].empty());
                cmd[3] = std::string(
                    1, '*');  // a move: GCC 12 misreads assigning a literal here (-Wrestrict)
            }
        }
        EXPECT_EQ(sent, c.want);
        EXPECT_EQ(fake.Connections(), 1);
    }
}

TEST(RedisWire, RefusedMaintenanceNotificationsAreNotAskedForAgain) {
    for (bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "accepted");
        // Every GET answer ends the connection, so each GET needs a new one.
        FakeRedis fake([&](const Command& cmd, int) {
            if (cmd[0] == "get") return Answer{"$1\r\nv\r\n", true};
            if (cmd[1] == "maint_notifications" && refused) return Answer{"-ERR unknown\r\n"};
            return Answer{cmd[0] == "hello" ? "%0\r\n" : "+OK\r\n"};
        });
        ClientOnLoop client(quickOptions(fake));
        for (int i = 0; i < 3; ++i) {
            auto got = client.Get("k");
            ASSERT_TRUE(got.ok()) << got.error().message;
        }
        ASSERT_GE(fake.Connections(), 3);
        for (int conn = 0; conn < fake.Connections(); ++conn) {
            bool asked = false;
            for (const auto& cmd : fake.Commands(conn)) {
                asked = asked || startsWith(cmd, {"client", "maint_notifications"});
            }
            EXPECT_EQ(asked, conn == 0 || !refused) << "connection " << conn;
        }
    }
}

TEST(RedisFaults, FailuresAreRetriedOnlyWhenAnotherTryMayHelp) {
    enum How { kSend, kSendAndHangUp, kStaySilent };
    struct Case {
        const char* name;
        const char* word;  // the command that meets the fault
        std::string bytes;
        How how;
        int faults;         // how many of its tries meet it; later ones are served
        std::string error;  // empty: the command succeeds in the end
        int tries;
    };
    const std::string loading = "LOADING Redis is loading the dataset in memory";
    const std::string readonly = "READONLY You can't write against a read only replica.";
    const std::string maxclients = "ERR max number of clients reached";
    const std::string wrongtype =
        "WRONGTYPE Operation against a key holding the wrong kind of value";
    const std::string garbage = "redis: protocol error: unknown reply type";
    const std::string cut = "redis: read: connection closed by server";
    const std::string timeout = "redis: read: i/o timeout";
    const std::vector<Case> cases = {
        {"garbage", "get", "HTTP/1.1 400 Bad Request\r\n\r\n", kSend, 99, garbage, 1},
        {"garbage greeting", "hello", "\x16\x03\x01\r\n", kSend, 99, garbage, 1},
        {"cut mid-reply", "get", "$10\r\nabc", kSendAndHangUp, 99, cut, 4},
        {"cut, then served", "get", "$10\r\nabc", kSendAndHangUp, 3, "", 4},
        {"never answers", "get", "", kStaySilent, 99, timeout, 4},
        {"never greets", "hello", "", kStaySilent, 99, timeout, 4},
        {"loading, then served", "get", "-" + loading + "\r\n", kSend, 3, "", 4},
        {"loading throughout", "get", "-" + loading + "\r\n", kSend, 99, loading, 4},
        {"read-only", "get", "-" + readonly + "\r\n", kSend, 99, readonly, 4},
        {"client limit", "get", "-" + maxclients + "\r\n", kSend, 99, maxclients, 4},
        {"wrong type", "get", "-" + wrongtype + "\r\n", kSend, 99, wrongtype, 1},
        {"blob error", "get", "!9\r\nERR broke\r\n", kSend, 99, "ERR broke", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> seen{0};
        FakeRedis fake([&](const Command& cmd, int) {
            if (cmd[0] == c.word && ++seen <= c.faults) {
                Answer fault{c.bytes};
                fault.close_after = c.how == kSendAndHangUp;
                fault.silent = c.how == kStaySilent;
                return fault;
            }
            if (cmd[0] == "hello") return Answer{"%0\r\n"};
            if (cmd[0] == "get") return Answer{"$2\r\nok\r\n"};
            return Answer{"-ERR unknown subcommand\r\n"};
        });
        RedisOptions options = quickOptions(fake);
        if (c.how == kStaySilent) options.read_timeout = milliseconds(300);
        ClientOnLoop client(options);
        auto start = Clock::now();
        auto got = client.Get("k");
        milliseconds took = Since(start);
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().message;
            EXPECT_EQ(got->value_or("<missing>"), "ok");
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().message, c.error);
        }
        EXPECT_EQ(fake.Count(c.word), c.tries);
        // Each retry waits at least 8 ms, and all three together below 24 + 40 + 72 ms.
        EXPECT_GE(took, milliseconds(8 * (c.tries - 1)));
        if (c.how == kStaySilent) {
            EXPECT_LT(took, c.tries * options.read_timeout + milliseconds(136 + 400));
        } else {
            EXPECT_LT(took, milliseconds(136 + 1000));
        }
    }
}

// What the metrics read: the pool's counts of retries, time-outs and connections cut, and the
// kind that each failure's text is counted as.
TEST(RedisFaults, FailedTriesAreCountedByWhatTheyMet) {
    struct Case {
        const char* name;
        Answer fault;
        int faults;  // tries that meet it; later ones are served
        bool fails;  // the command fails in the end
        RedisFailure kind;
        std::uint64_t retried, timed_out, cut;
    };
    Answer hang_up{"$10\r\nabc"};
    hang_up.close_after = true;
    Answer silent;
    silent.silent = true;
    const std::vector<Case> cases = {
        {"cut, then served", hang_up, 2, false, RedisFailure::kNetwork, 2, 0, 2},
        {"never answers", silent, 99, true, RedisFailure::kNetwork, 3, 4, 4},
        {"garbage", Answer{"HTTP/1.1 400 Bad Request\r\n\r\n"}, 99, true, RedisFailure::kProtocol,
         0, 0, 1},
        {"wrong type", Answer{"-WRONGTYPE Operation against a key\r\n"}, 99, true,
         RedisFailure::kServer, 0, 0, 0},
        {"loading, then served", Answer{"-LOADING Redis is loading\r\n"}, 1, false,
         RedisFailure::kServer, 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> seen{0};
        FakeRedis fake([&](const Command& cmd, int) {
            if (cmd[0] == "get" && ++seen <= c.faults) return c.fault;
            if (cmd[0] == "hello") return Answer{"%0\r\n"};
            return Answer{"$2\r\nok\r\n"};
        });
        RedisOptions options = quickOptions(fake);
        if (c.fault.silent) options.read_timeout = milliseconds(300);
        ClientOnLoop client(options);
        auto got = client.Get("k");
        EXPECT_EQ(got.ok(), !c.fails);
        if (!got.ok()) {
            EXPECT_EQ(FailureOf(got.error().message), c.kind) << got.error().message;
        }
        client.RunLoop();  // a connection given up goes back to the pool once its reader ends
        RedisPoolFigures f = client.client().pool().Figures();
        EXPECT_EQ(f.retried, c.retried);
        EXPECT_EQ(f.timed_out, c.timed_out);
        EXPECT_EQ(f.cut, c.cut);
    }
}

// Error texts that only a configuration or a pool produce, which the fake cannot provoke.
TEST(RedisFaults, PoolAndDialFailuresAreCountedAsTheirKind) {
    EXPECT_EQ(FailureOf(kPoolTimeout), RedisFailure::kPoolExhausted);
    EXPECT_FALSE(TimedOut(kPoolTimeout));
    EXPECT_EQ(FailureOf("dial 127.0.0.1:1: i/o timeout"), RedisFailure::kNetwork);
    EXPECT_TRUE(TimedOut("dial 127.0.0.1:1: i/o timeout"));
    EXPECT_EQ(FailureOf("failed to authenticate: WRONGPASS invalid password"),
              RedisFailure::kServer);
}

TEST(RedisFaults, OutOfBandDataAndSplitRepliesKeepTheStreamInStep) {
    std::atomic<int> gets{0};
    FakeRedis fake([&](const Command& cmd, int) {
        if (cmd[0] == "hello") return Answer{"%1\r\n+proto\r\n:3\r\n"};
        if (cmd[0] != "get") return Answer{"+OK\r\n"};
        if (++gets == 1) {
            Answer a{
                ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n|1\r\n+ttl\r\n:3\r\n$"
                "5\r\nfirst\r\n"};
            a.trickle = true;
            return a;
        }
        return Answer{">1\r\n+ping\r\n$6\r\nsecond\r\n"};
    });
    ClientOnLoop client(quickOptions(fake));
    for (std::string want : {"first", "second"}) {
        auto got = client.Get("k");
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->value_or("<missing>"), want);
    }
    EXPECT_EQ(fake.Connections(), 1);
}

TEST(RedisPooling, IdleConnectionsAreReusedOnlyWhileFresh) {
    struct Case {
        milliseconds idle_timeout;
        milliseconds pause;
        int connections;
    };
    for (const auto& c : {Case{milliseconds(10000), milliseconds(0), 1},
                          Case{milliseconds(50), milliseconds(120), 2}}) {
        SCOPED_TRACE(c.idle_timeout.count());
        FakeRedis fake([](const Command& cmd, int) {
            return Answer{cmd[0] == "hello" ? "%0\r\n" : cmd[0] == "get" ? "$-1\r\n" : "+OK\r\n"};
        });
        RedisOptions options = quickOptions(fake);
        options.idle_timeout = c.idle_timeout;
        // Only idleness may open a second connection here, not a retry on a busy machine.
        options.read_timeout = milliseconds(3000);
        ClientOnLoop client(options);
        for (int i = 0; i < 2; ++i) {
            auto got = client.Get("k");
            ASSERT_TRUE(got.ok()) << got.error().message;
            EXPECT_FALSE(got->has_value());
            std::this_thread::sleep_for(c.pause);
        }
        EXPECT_EQ(fake.Connections(), c.connections);
    }
}

TEST(RedisFaults, WriteToAServerThatStopsReadingTimesOut) {
    FakeRedis fake([](const Command& cmd, int) {
        Answer a{cmd[0] == "hello" ? "%0\r\n" : "+OK\r\n"};
        a.deaf_after = cmd[0] == "client" && cmd[2] == "lib-ver";
        return a;
    });
    RedisOptions options = quickOptions(fake);
    ClientOnLoop client(options);
    // Far more than the socket buffers of both ends can take in.
    const std::string value(16 << 20, 'x');
    auto start = Clock::now();
    auto st = client.Set("k", value, std::chrono::seconds(0));
    milliseconds took = Since(start);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "redis: write: i/o timeout");
    EXPECT_EQ(fake.Connections(), 4);
    EXPECT_GE(took, 4 * options.write_timeout);
    // Copying megabytes into the kernel takes time of its own on top of the waits.
    EXPECT_LT(took, 4 * options.write_timeout + milliseconds(136 + 1000));
}

// A listener whose queue is full: the kernel drops further handshakes, so a connect hangs.
class FullListener final {
public:
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so bind takes a free one. getsockname then writes it back into the
        // same struct, which the connects below use as their target.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0);
        // Even with a backlog of 0 the kernel queues a connection or so. The four connects below
        // use up that room, and nothing here calls accept to free it.
        EXPECT_EQ(::listen(fd_, 0), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, since a connect that finds the queue full would otherwise hang the
            // constructor. The results of these connects are ignored for the same reason: some are
            // expected to stay pending.
            int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(c, reinterpret_cast<sockaddr*>(&sa), len);
            fillers_.push_back(c);
        }
        // Gives the handshakes time to fill the queue. Without the wait the first connect of a
        // test might still find room.
        std::this_thread::sleep_for(milliseconds(50));
    }
    ~FullListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    // A copy would close the same descriptors a second time, by then perhaps in use for something
    // else.
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST(RedisFaults, ConnectToAServerThatNeverAcceptsTimesOut) {
    FullListener listener;
    RedisOptions options;
    options.addr = listener.Addr();
    options.connect_timeout = milliseconds(300);
    ClientOnLoop client(options);
    auto start = Clock::now();
    auto st = client.Ping();
    milliseconds took = Since(start);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "dial " + listener.Addr() + ": i/o timeout");
    EXPECT_GE(took, 4 * options.connect_timeout);
    EXPECT_LT(took, 4 * options.connect_timeout + milliseconds(136 + 400));
}

TEST(RedisFaults, DefaultTimeoutsBoundACommandToASilentServer) {
    // Both waits at once, each on a thread and loop of its own: they are long.
    FakeRedis silent([](const Command&, int) { return Answer{"", false, true}; });
    common::Status st = common::Ok();
    milliseconds took{0};
    // Meanwhile, however long a connect time-out the settings give, a dial gives up after ten
    // seconds.
    FullListener listener;
    common::Status capped = common::Ok();
    milliseconds capped_took{0};
    std::thread capping([&] {
        RedisOptions options;
        options.addr = listener.Addr();
        options.connect_timeout = std::chrono::minutes(1);
        options.max_retries = 0;
        ClientOnLoop client(options);
        auto start = Clock::now();
        capped = client.Ping();
        capped_took = Since(start);
    });
    {
        RedisOptions options;
        options.addr = silent.Addr();
        ClientOnLoop client(options);
        auto start = Clock::now();
        st = client.Ping();
        took = Since(start);
    }
    capping.join();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "redis: read: i/o timeout");
    // Four tries, each cut off after the three-second read time-out.
    EXPECT_EQ(silent.Connections(), 4);
    EXPECT_GE(took, milliseconds(4 * 3000));
    EXPECT_LT(took, milliseconds(4 * 3000 + 136 + 1000));
    ASSERT_FALSE(capped.ok());
    EXPECT_EQ(capped.error().message, "dial " + listener.Addr() + ": i/o timeout");
    EXPECT_GE(capped_took, milliseconds(10000));
    EXPECT_LT(capped_took, milliseconds(10000 + 1000));
}

// The GET replies of the sharing tests: each key's own value, so that a reply handed to the wrong
// command shows.
Answer valueOf(const Command& cmd) {
    if (cmd[0] == "hello") return Answer{"%0\r\n"};
    if (cmd[0] != "get") return Answer{"+OK\r\n"};
    const std::string value = "v-" + cmd[1];
    return Answer{"$" + std::to_string(value.size()) + "\r\n" + value + "\r\n"};
}

// "k" and the number; appended rather than added, which GCC 12 mistakes for an overlapping copy.
std::string keyOf(int i) {
    std::string key = "k";
    key += std::to_string(i);
    return key;
}

// Starts a GET of `key` on the client's loop after `delay`, leaving its outcome in `out`.
void getLater(ClientOnLoop& client,
              std::string key,
              milliseconds delay,
              std::optional<common::Result<std::optional<std::string>>>& out) {
    asio::co_spawn(
        client.loop(),
        [&client, key = std::move(key), delay, &out]() -> asio::awaitable<void> {
            asio::steady_timer pause(client.loop(), delay);
            co_await pause.async_wait(asio::use_awaitable);
            out = co_await client.client().Get(key);
        },
        asio::detached);
}

// Concurrent commands of one loop go out on one connection without waiting for each other, and
// each caller gets the reply to its own command, however many there are in flight.
TEST(RedisSharing, CommandsOfALoopShareOneConnectionAndEachGetsItsOwnReply) {
    FakeRedis fake([](const Command& cmd, int) {
        // The first GET is slow, so that the others are all in flight behind it.
        if (cmd[0] == "get" && cmd[1] == "k0") std::this_thread::sleep_for(milliseconds(100));
        return valueOf(cmd);
    });
    RedisOptions options = quickOptions(fake);
    options.pool_size = 4;
    ClientOnLoop client(options);
    constexpr int kCallers = 8;
    std::vector<std::optional<common::Result<std::optional<std::string>>>> got(kCallers);
    for (int i = 0; i < kCallers; ++i) getLater(client, keyOf(i), {}, got[i]);
    client.RunLoop();
    for (int i = 0; i < kCallers; ++i) {
        ASSERT_TRUE(got[i] && got[i]->ok()) << i;
        EXPECT_EQ(got[i]->value().value_or(""), "v-" + keyOf(i));
    }
    EXPECT_EQ(fake.Connections(), 1);
    EXPECT_EQ(fake.Count("get"), kCallers);
    EXPECT_EQ(client.client().pool().Idle(), 1u) << "the connection went back once all was in";
}

// The connection fails with commands in flight: each of them is tried again on a new connection
// when the retry rules allow, and fails with the connection's error when they do not; none is
// sent a second time otherwise.
TEST(RedisSharing, AConnectionThatDiesUnderManyCommandsFailsOrRetriesEachByTheRules) {
    for (int retries : {0, 3}) {
        SCOPED_TRACE("max_retries " + std::to_string(retries));
        FakeRedis fake([](const Command& cmd, int conn) {
            if (conn == 0 && cmd[0] == "get") {
                std::this_thread::sleep_for(milliseconds(100));
                Answer hang_up;
                hang_up.close_after = true;
                return hang_up;
            }
            return valueOf(cmd);
        });
        RedisOptions options = quickOptions(fake);
        options.max_retries = retries;
        ClientOnLoop client(options);
        constexpr int kCallers = 5;
        std::vector<std::optional<common::Result<std::optional<std::string>>>> got(kCallers);
        for (int i = 0; i < kCallers; ++i) getLater(client, keyOf(i), {}, got[i]);
        client.RunLoop();
        for (int i = 0; i < kCallers; ++i) {
            ASSERT_TRUE(got[i]) << i;
            if (retries == 0) {
                // Closed or reset: the server hung up with commands still unread.
                ASSERT_FALSE(got[i]->ok()) << i;
                EXPECT_TRUE(got[i]->error().message.starts_with("redis: read: "))
                    << got[i]->error().message;
                EXPECT_EQ(got[i]->error().message, got[0]->error().message);
            } else {
                ASSERT_TRUE(got[i]->ok()) << i << ": " << got[i]->error().message;
                EXPECT_EQ(got[i]->value().value_or(""), "v-" + keyOf(i));
            }
        }
        // The dead connection took one command; the others it never read.
        EXPECT_EQ(fake.Count("get"), retries == 0 ? 1 : 1 + kCallers);
    }
}

// A command whose time runs out fails alone: a later command on the same connection still gets
// its own reply, and the late reply of the first is read and dropped, never handed on.
TEST(RedisSharing, ALateReplyIsDroppedAndTheCommandBehindItGetsItsOwn) {
    FakeRedis fake([](const Command& cmd, int) {
        if (cmd[0] == "get" && cmd[1] == "late") std::this_thread::sleep_for(milliseconds(1300));
        return valueOf(cmd);
    });
    RedisOptions options = quickOptions(fake);
    options.read_timeout = milliseconds(1000);
    options.max_retries = 0;
    ClientOnLoop client(options);
    std::optional<common::Result<std::optional<std::string>>> late, behind;
    getLater(client, "late", {}, late);
    getLater(client, "behind", milliseconds(600), behind);
    client.RunLoop();
    ASSERT_TRUE(late && behind);
    ASSERT_FALSE(late->ok());
    EXPECT_EQ(late->error().message, "redis: read: i/o timeout");
    ASSERT_TRUE(behind->ok()) << behind->error().message;
    EXPECT_EQ(behind->value().value_or(""), "v-behind");
    EXPECT_EQ(fake.Connections(), 1) << "the connection outlived the command that timed out";
    // Nothing is owed on it any more, so it is fit for the next command.
    EXPECT_EQ(client.Get("next").value().value_or(""), "v-next");
    EXPECT_EQ(fake.Connections(), 1);
}

}  // namespace
}  // namespace database
