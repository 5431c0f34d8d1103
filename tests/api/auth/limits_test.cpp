// Login attempt limits, the client's address behind a trusted proxy and the bounded hashing
// queue, through the real binary against a private database and redis-server.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/api_server.h"
#include "support/services.h"
#include "support/wait_until.h"

namespace {

using testsupport::ApiServer;
using testsupport::RawClient;
using testsupport::RawReply;
using testsupport::RedisServer;

constexpr char kDatabase[] = "api_login_limits";
const std::string kBadCredentials = R"({"error":"아이디 또는 비밀번호가 올바르지 않습니다"})";
const std::string kTooMany =
    R"({"error":"로그인 시도가 너무 많습니다. 잠시 후 다시 시도해주세요"})";
const std::string kBusy =
    R"({"error":"로그인 요청이 많아 처리하지 못했습니다. 잠시 후 다시 시도해주세요"})";
const std::string kTokenFailed = R"({"error":"토큰 생성에 실패했습니다"})";
constexpr char kPassword[] = "password1";
constexpr int kAddressWindow = 5;  // seconds; the other limits keep their defaults

struct Attempt {
    std::string name;
    std::string password;
    std::string forwarded;  // X-Forwarded-For; empty: none
};

std::optional<RawReply> login(ApiServer& server, const Attempt& a) {
    std::string body = R"({"username":")" + a.name + R"(","password":")" + a.password + "\"}";
    std::string req =
        "POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n";
    if (!a.forwarded.empty()) req += "X-Forwarded-For: " + a.forwarded + "\r\n";
    return server.Send(req + "\r\n" + body);
}

// The attempts side by side, the i-th on servers[i % size]; the status and body of each.
std::vector<std::pair<int, std::string>> loginAll(const std::vector<ApiServer*>& servers,
                                                  const std::vector<Attempt>& attempts) {
    std::vector<std::future<std::optional<RawReply>>> pending;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        pending.push_back(std::async(std::launch::async, [&, i] {
            return login(*servers[i % servers.size()], attempts[i]);
        }));
    }
    std::vector<std::pair<int, std::string>> out;
    for (auto& p : pending) {
        auto r = p.get();
        out.emplace_back(r ? r->status : 0, r ? r->body : "no reply");
    }
    return out;
}

int retryAfter(const std::optional<RawReply>& r) {
    auto value = r ? r->Header("Retry-After") : std::nullopt;
    return value ? std::stoi(*value) : -1;
}

std::string metrics(std::uint16_t port) {
    RawClient client(port);
    if (!client.Send("GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n")) return {};
    auto r = client.ReadReply(false);
    return r ? r->body : std::string();
}

// The value of one series in the exposition; -1 when it is not there.
double sample(const std::string& exposition, const std::string& series) {
    std::size_t at = exposition.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(exposition.substr(at + series.size() + 2));
}

class LoginLimitsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::FreshDatabase(kDatabase);
        redis_ = new RedisServer();
        // Two copies sharing one Redis and one database, both behind "the proxy" at 127.0.0.1;
        // the first shows its metrics.
        metrics_port_ = testsupport::FreePort();
        auto env = testsupport::ServerEnv(kDatabase, redis_->addr(), testsupport::FreePort());
        env["TRUSTED_PROXIES"] = "127.0.0.1";
        env["LOGIN_ADDRESS_WINDOW"] = std::to_string(kAddressWindow);
        env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port_);
        server_ = new ApiServer(env);
        ASSERT_TRUE(server_->listening()) << server_->process().Stderr();
        env.erase("METRICS_ADDR");
        env["APP_PORT"] = std::to_string(testsupport::FreePort());
        twin_ = new ApiServer(env);
        ASSERT_TRUE(twin_->listening()) << twin_->process().Stderr();
        for (const char* name : {"alice", "bob", "carol"}) {
            auto r = server_->Call(
                "POST", "/api/auth/register",
                R"({"username":")" + std::string(name) + R"(","password":"password1"})");
            ASSERT_TRUE(r && r->status == 201) << (r ? r->body : "no reply");
        }
    }
    static void TearDownTestSuite() {
        delete twin_;
        delete server_;
        delete redis_;
        twin_ = server_ = nullptr;
        redis_ = nullptr;
    }

    static RedisServer* redis_;
    static ApiServer* server_;
    static ApiServer* twin_;
    static std::uint16_t metrics_port_;
};

RedisServer* LoginLimitsTest::redis_ = nullptr;
ApiServer* LoginLimitsTest::server_ = nullptr;
ApiServer* LoginLimitsTest::twin_ = nullptr;
std::uint16_t LoginLimitsTest::metrics_port_ = 0;

// Twenty failures from one address, spread over both copies and many names, use up its limit:
// the next attempt is refused before any hashing, a right password too, on either copy, until
// the window has passed. Other addresses are not held.
TEST_F(LoginLimitsTest, AddressLimitHoldsAcrossCopiesUntilTheWindowPasses) {
    const std::string address = "198.51.100.1";
    std::vector<Attempt> failures;
    for (int i = 0; i < 20; ++i) failures.push_back({"ghost" + std::to_string(i), "x", address});
    for (const auto& [status, body] : loginAll({server_, twin_}, failures)) {
        EXPECT_EQ(status, 401);
        EXPECT_EQ(body, kBadCredentials);
    }
    for (ApiServer* server : {server_, twin_}) {
        for (const char* password : {"wrong", kPassword}) {
            SCOPED_TRACE(password);
            auto refused = login(*server, {"alice", password, address});
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 429);
            EXPECT_EQ(refused->body, kTooMany);
            EXPECT_EQ(refused->Header("Content-Type"), "application/json");
            int wait = retryAfter(refused);
            EXPECT_GE(wait, 1);
            EXPECT_LE(wait, kAddressWindow);
        }
    }
    auto elsewhere = login(*twin_, {"alice", kPassword, "198.51.100.2"});
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 200) << elsewhere->body;

    int wait = retryAfter(login(*server_, {"alice", kPassword, address}));
    ASSERT_GE(wait, 1);
    std::this_thread::sleep_for(std::chrono::seconds(wait) + std::chrono::milliseconds(200));
    auto after = login(*server_, {"alice", kPassword, address});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << after->body;

    std::string exposition = metrics(metrics_port_);
    EXPECT_GE(sample(exposition, R"(quarn_login_refused_total{reason="address_limit"})"), 2)
        << exposition;
}

// Ten failures on one name from ten addresses use up the name's limit for every stranger, a
// right password included and whatever the letter case, but not for the address that logged in
// to it before. Names without an account are held the same way.
TEST_F(LoginLimitsTest, NameLimitSparesTheAddressThatLoggedInBefore) {
    const std::string owner = "192.0.2.10";
    auto first = login(*server_, {"bob", kPassword, owner});
    ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no reply");

    for (const char* name : {"bob", "nobody-here"}) {
        SCOPED_TRACE(name);
        std::vector<Attempt> strangers;
        for (int i = 1; i <= 10; ++i) {
            strangers.push_back({name, "wrong", "203.0.113." + std::to_string(i)});
        }
        for (const auto& [status, body] : loginAll({server_, twin_}, strangers)) {
            EXPECT_EQ(std::make_pair(status, body), std::make_pair(401, kBadCredentials));
        }
        for (const Attempt& a : std::initializer_list<Attempt>{{name, "wrong", "203.0.113.11"},
                                                               {name, kPassword, "203.0.113.12"}}) {
            auto r = login(*twin_, a);
            ASSERT_TRUE(r);
            EXPECT_EQ(std::make_pair(r->status, r->body), std::make_pair(429, kTooMany));
            EXPECT_GT(retryAfter(r), kAddressWindow) << "the name's window is the longer one";
        }
    }
    auto spelled = login(*server_, {"BOB", kPassword, "203.0.113.13"});
    ASSERT_TRUE(spelled);
    EXPECT_EQ(spelled->status, 429) << "another spelling of the name is the same name";

    auto wrong = login(*twin_, {"bob", "wrong", owner});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(std::make_pair(wrong->status, wrong->body), std::make_pair(401, kBadCredentials));
    auto right = login(*server_, {"bob", kPassword, owner});
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200) << right->body;
}

// A right password takes back its address's failures on that name: without that, these
// twenty-five failures from one address would pass its limit of twenty. The owner's address is
// counted once its attempts fail, so that many right ones at once, more than the limit, all pass.
TEST_F(LoginLimitsTest, RightPasswordClearsItsAddressFailuresForTheName) {
    const std::string address = "192.0.2.20";
    auto known = login(*server_, {"carol", kPassword, address});
    ASSERT_TRUE(known && known->status == 200);
    std::vector<Attempt> failures(15, Attempt{"carol", "wrong", address});
    for (const auto& reply : loginAll({server_}, failures)) EXPECT_EQ(reply.first, 401);
    auto right = login(*twin_, {"carol", kPassword, address});
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 200) << right->body;
    // One at a time, so that each is counted before the next is checked.
    for (int i = 0; i < 10; ++i) {
        auto r = login(*server_, {"carol", "wrong", address});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << "failure " << i + 1 << " after the clearing login";
    }
    auto right_again = login(*server_, {"carol", kPassword, address});
    ASSERT_TRUE(right_again && right_again->status == 200);
    std::vector<Attempt> together(30, Attempt{"carol", kPassword, address});
    for (const auto& reply : loginAll({server_, twin_}, together)) EXPECT_EQ(reply.first, 200);
}

// Only a trusted peer's X-Forwarded-For names the client: from anyone else every attempt counts
// against the peer, whatever the header says, and the log shows the peer.
TEST_F(LoginLimitsTest, ForwardedForFromAnUntrustedPeerIsIgnored) {
    auto env = testsupport::ServerEnv(kDatabase, redis_->addr(), testsupport::FreePort());
    env["TRUSTED_PROXIES"] = "10.9.9.9, 2001:db8::/32";
    ApiServer untrusted(env);
    ASSERT_TRUE(untrusted.listening()) << untrusted.process().Stderr();
    std::vector<Attempt> spoofed;
    for (int i = 0; i < 20; ++i) {
        std::string n = std::to_string(i);
        spoofed.push_back({"spoof" + n, "wrong", "10.0.0." + n});
    }
    for (const auto& reply : loginAll({&untrusted}, spoofed)) EXPECT_EQ(reply.first, 401);
    auto r = login(untrusted, {"nobody", "wrong", "10.0.0.200"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429) << "all twenty counted against 127.0.0.1";
    std::string log = untrusted.process().Stdout();
    EXPECT_NE(log.find("| 127.0.0.1 | POST"), std::string::npos) << log;
    EXPECT_EQ(log.find("10.0.0."), std::string::npos) << log;
    // The trusted copies log the forwarded client instead.
    EXPECT_NE(server_->process().Stdout().find("| 198.51.100.1 | POST"), std::string::npos);
}

TEST_F(LoginLimitsTest, BadProxyListStopsTheStart) {
    auto env = testsupport::ServerEnv(kDatabase, redis_->addr(), testsupport::FreePort());
    env["TRUSTED_PROXIES"] = "10.0.0.0/40";
    testsupport::Process p({QUARN_BINARY}, env);
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 1);
    EXPECT_NE(
        p.Stderr().find("TRUSTED_PROXIES 사용 불가: not an address or CIDR block: 10.0.0.0/40"),
        std::string::npos)
        << p.Stderr();
}

// A Redis that cannot answer the limits does not stop a login: it fails exactly as it would
// without them, and the failure is counted.
TEST_F(LoginLimitsTest, WithRedisStoppedLoginsBehaveAsBefore) {
    redis_->Stop();
    auto wrong = login(*server_, {"alice", "wrong", "198.51.100.30"});
    auto right = login(*server_, {"alice", kPassword, "198.51.100.30"});
    redis_->Start();
    ASSERT_TRUE(wrong && right);
    EXPECT_EQ(std::make_pair(wrong->status, wrong->body), std::make_pair(401, kBadCredentials));
    EXPECT_EQ(std::make_pair(right->status, right->body), std::make_pair(401, kTokenFailed));
    EXPECT_GE(sample(metrics(metrics_port_), "quarn_login_limit_errors_total"), 2);
    auto back = login(*server_, {"alice", kPassword, "198.51.100.30"});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200) << back->body;
}

// With one hashing thread and a flood far beyond what it hashes in a second, the logins that
// would wait longer than BCRYPT_MAX_WAIT are answered 503 at once; those let in are answered as
// ever, and once the flood is over logins go through again.
TEST_F(LoginLimitsTest, HashingQueueShedsWhatWouldWaitTooLong) {
    auto env = testsupport::ServerEnv(kDatabase, redis_->addr(), testsupport::FreePort());
    env["BCRYPT_MAX_WAIT"] = "1";
    env["LOGIN_ADDRESS_FAILURES"] = "0";
    env["LOGIN_NAME_FAILURES"] = "0";
    const std::uint16_t metrics_port = testsupport::FreePort();
    env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port);
    // One usable processor, whichever this process may use, gives the server one hashing thread.
    cpu_set_t mine, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    ApiServer narrow(env);
    ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
    ASSERT_TRUE(narrow.listening()) << narrow.process().Stderr();
    ASSERT_NE(narrow.process().Stderr().find("1 bcrypt threads"), std::string::npos)
        << narrow.process().Stderr();

    // One hash first, so that the server knows what a hash costs; then a wave that fills the
    // queue. Logins that arrive while it is long are shed: some of the first wave's, if they come
    // one after the other, else the second wave's, which comes once the queue holds 30 hashes
    // (more than a second's work on any machine) or something was shed.
    ASSERT_EQ(login(narrow, {"alice", "wrong", ""})->status, 401);
    auto wave = [&](int n) {
        std::vector<std::future<std::optional<RawReply>>> replies;
        for (int i = 0; i < n; ++i) {
            replies.push_back(std::async(std::launch::async, [&] {
                return login(narrow, {"alice", "wrong", ""});
            }));
        }
        return replies;
    };
    auto first = wave(80);
    ASSERT_TRUE(testsupport::WaitUntil(std::chrono::seconds(20), std::chrono::milliseconds(5), [&] {
        std::string now = metrics(metrics_port);
        return sample(now, "quarn_bcrypt_queue_length") >= 30 ||
               sample(now, R"(quarn_login_refused_total{reason="queue_full"})") > 0;
    }));
    auto second = wave(10);
    int shed = 0, answered = 0;
    auto tally = [&](std::vector<std::future<std::optional<RawReply>>>& replies) {
        for (auto& f : replies) {
            auto r = f.get();
            ASSERT_TRUE(r);
            if (r->status == 503) {
                ++shed;
                EXPECT_EQ(r->body, kBusy);
                EXPECT_GE(retryAfter(r), 1);
            } else {
                ++answered;
                EXPECT_EQ(std::make_pair(r->status, r->body), std::make_pair(401, kBadCredentials));
            }
        }
    };
    tally(first);
    tally(second);
    EXPECT_GT(shed, 0);
    EXPECT_GT(answered, 0);
    auto after = login(narrow, {"alice", kPassword, ""});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200) << after->body;
    std::string exposition = metrics(metrics_port);
    EXPECT_EQ(sample(exposition, R"(quarn_login_refused_total{reason="queue_full"})"), shed);
    EXPECT_GE(sample(exposition, "quarn_bcrypt_wait_seconds_count"), answered);
}

}  // namespace
