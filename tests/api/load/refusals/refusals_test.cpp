// The server under load while its database refuses some of its connections: the account may
// hold fewer sessions than the pool would open, so connects keep failing while clients come and
// go. A client socket must never be lost along with a failed database connection: every request
// is answered, a client that leaves is let go, and the server still stops cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/api_server.h"
#include "support/busy_crowd.h"
#include "support/private_mariadb.h"
#include "support/process.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::BusyCrowd;

constexpr char kList[] = "GET /api/announcements HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr char kMissing[] = "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr char kDatabase[] = "quarn_refusals";
constexpr char kUser[] = "capped";
constexpr char kPassword[] = "capped-password";
// What the list answers when the database could not be asked.
constexpr char kListFailed[] = R"({"error":"공지사항을 불러오지 못했습니다"})";

constexpr int kAccountCap = 6;
// Well above the account's cap, so that the pool keeps dialling and being refused.
constexpr int kPoolLimit = 24;
// Enough loops that a refused connect and an accepted client often run on different threads.
constexpr char kLoops[] = "8";
constexpr std::size_t kClients = 300;
// A fresh connection every few replies keeps the server accepting all through the round.
constexpr std::size_t kRepliesPerConnection = 8;
constexpr auto kRound = 4s;
// Every reply is due within this of the round's end; a loaded machine gets its moments.
constexpr auto kGrace = 5s;
constexpr int kShutdownSeconds = 4;

// 5 rounds by default; QUARN_STRAND_ROUNDS asks for more (or fewer) for a deeper look.
int roundCount() {
    const char* text = std::getenv("QUARN_STRAND_ROUNDS");
    int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : 5;
}

void raiseOwnDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// One announcement, so that a list read from the database is told apart from an empty one.
bool seed(testsupport::ApiServer& server) {
    std::string login = R"({"username":"admin","password":")" +
                        std::string(testsupport::kTestAdminPassword) + R"("})";
    auto r = server.Call("POST", "/api/auth/login", login);
    if (!r || r->status != 200) return false;
    simdjson::dom::parser parser;
    std::string_view token;
    if (parser.parse(r->body)["token"].get(token) != simdjson::SUCCESS) return false;
    auto created = server.Call("POST", "/api/announcements",
                               R"({"title":"점검 안내","content":"오늘 밤 점검합니다"})", token);
    return created && created->status == 201;
}

// At most this many of a kind are described in a failure; the count says the rest.
constexpr std::size_t kShown = 5;

// The connections that the server holds open though their clients have closed them (CLOSE-WAIT),
// with what it never read.
std::string listAbandoned(int pid, std::uint16_t port, std::size_t& count) {
    const std::set<unsigned long> held = testsupport::SocketInodes(pid);
    std::string out;
    count = 0;
    for (const testsupport::TcpSocket& s : testsupport::SocketsOnPort(port)) {
        if (s.state != testsupport::kTcpCloseWait || held.count(s.inode) == 0) continue;
        if (++count > kShown) continue;
        out += " [peer " + std::to_string(s.remote_port) + ", " + std::to_string(s.recv_queue) +
               " bytes unread]";
    }
    return out;
}

// The requests of a round that got no whole reply, a few of them described.
std::string described(const std::vector<BusyCrowd::Lost>& lost,
                      const std::vector<std::string>& requests) {
    std::size_t cut = 0, first = 0;
    std::string out;
    for (std::size_t i = 0; i < lost.size(); ++i) {
        const BusyCrowd::Lost& l = lost[i];
        cut += l.cut ? 1 : 0;
        first += l.replies_before == 0 ? 1 : 0;
        if (i >= kShown) continue;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(l.waited);
        const std::string& r = requests[l.request];
        out += "\n  " + r.substr(0, r.find(" HTTP/")) + (l.cut ? " cut" : " never answered") +
               ": client port " + std::to_string(l.local_port) + ", " +
               std::to_string(l.replies_before) + " replies before on its connection, waited " +
               std::to_string(waited.count()) + " ms";
    }
    return std::to_string(lost.size()) + " requests without a whole reply (" + std::to_string(cut) +
           " cut, " + std::to_string(first) + " the first on their connection):" + out;
}

class RefusedConnections : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        raiseOwnDescriptorLimit();
        db_ = new testsupport::PrivateMariaDB({"--max-connections=200"});
        if (!db_->up()) return;
        db_->Sql(std::string("CREATE DATABASE ") + kDatabase + " CHARACTER SET utf8mb4");
        db_->Sql(std::string("CREATE USER '") + kUser + "'@'127.0.0.1' IDENTIFIED BY '" +
                 kPassword + "' WITH MAX_USER_CONNECTIONS " + std::to_string(kAccountCap));
        db_->Sql(std::string("GRANT ALL ON ") + kDatabase + ".* TO '" + kUser + "'@'127.0.0.1'");
    }
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }

    static testsupport::Env env(const testsupport::RedisServer& redis) {
        testsupport::Env env =
            testsupport::ServerEnv(kDatabase, redis.addr(), testsupport::FreePort());
        env["DB_HOST"] = "127.0.0.1";
        env["DB_PORT"] = std::to_string(db_->port());
        env["DB_USER"] = kUser;
        env["DB_PASSWORD"] = kPassword;
        env["DB_MAX_CONNS"] = std::to_string(kPoolLimit);
        env["WORKER_THREADS"] = kLoops;
        env["SHUTDOWN_TIMEOUT"] = std::to_string(kShutdownSeconds);
        return env;
    }

    // Connects the account was refused, as MariaDB counts them.
    static long refusedConnects() {
        std::string row = db_->Sql("SHOW GLOBAL STATUS LIKE 'Aborted_connects'");
        return std::atol(row.c_str() + row.find('\t') + 1);
    }

    static testsupport::PrivateMariaDB* db_;
};

testsupport::PrivateMariaDB* RefusedConnections::db_ = nullptr;

// What went wrong in a round, for its summary line.
struct RoundFaults {
    std::size_t lost = 0, wrong = 0, abandoned = 0;
    int exit_status = 0;
    bool Clean() const { return lost == 0 && wrong == 0 && abandoned == 0 && exit_status == 0; }
};

// Rounds of clients that come and go on a fresh server each, mostly reading the list: each
// request is answered with the list or the list's failure, or a 404 for what needs no database,
// none is left unread, no connection outlives its client, and SIGTERM ends the server at once.
TEST_F(RefusedConnections, NoClientIsLostWithAFailedDatabaseConnect) {
    ASSERT_TRUE(db_->up());
    testsupport::RedisServer redis;
    const std::vector<std::string> requests{kList, kList, kList, kMissing};
    const int rounds = roundCount();
    int clean_rounds = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + " of " + std::to_string(rounds));
        testsupport::ApiServer server(env(redis));
        ASSERT_TRUE(server.listening()) << server.process().Stderr();
        if (round == 1) {
            ASSERT_TRUE(seed(server));
        }
        // The replies to expect, asked while nothing else runs. Even then a connect may be
        // refused, so the list is asked until it comes.
        std::optional<testsupport::RawReply> list;
        testsupport::WaitUntil(5s, 20ms, [&] {
            list = server.Send(kList);
            return list && list->status != 500;
        });
        ASSERT_TRUE(list);
        ASSERT_EQ(list->status, 200) << list->body;
        ASSERT_NE(list->body, "[]");
        auto missing = server.Send(kMissing);
        ASSERT_TRUE(missing);
        ASSERT_EQ(missing->status, 404);

        const long refused_before = refusedConnects();
        BusyCrowd crowd(server.port(), requests, kClients, kRepliesPerConnection);
        crowd.Run(kRound, kGrace);
        const long refused = refusedConnects() - refused_before;

        RoundFaults faults;
        std::size_t answered = 0, list_failed = 0;
        for (const auto& [reply, times] : crowd.replies()) {
            answered += times;
            const bool is_list = requests[reply.request] == kList;
            if (is_list && reply.status == 500 && reply.body == kListFailed) {
                list_failed += times;
            } else if (is_list ? reply.status != 200 || reply.body != list->body
                               : reply.status != 404 || reply.body != missing->body) {
                faults.wrong += times;
                ADD_FAILURE() << times << " replies to " << requests[reply.request].substr(0, 22)
                              << " were " << reply.status << ": " << reply.body.substr(0, 300);
            }
        }
        // Without refusals the round would prove nothing.
        EXPECT_GT(refused, 0) << "MariaDB refused none of the server's connects";
        EXPECT_EQ(crowd.connect_failures(), 0u);

        faults.lost = crowd.lost().size();
        EXPECT_EQ(faults.lost, 0u) << described(crowd.lost(), requests);

        // Once its client has gone the server closes its end; one it no longer watches stays
        // in CLOSE-WAIT with the request it never read.
        std::string abandoned;
        testsupport::WaitUntil(3s, 50ms, [&] {
            abandoned = listAbandoned(server.process().pid(), server.port(), faults.abandoned);
            return faults.abandoned == 0;
        });
        EXPECT_EQ(faults.abandoned, 0u)
            << faults.abandoned << " server connections in CLOSE-WAIT:" << abandoned;

        const auto signalled = BusyCrowd::Clock::now();
        ASSERT_TRUE(server.process().Signal(SIGTERM));
        faults.exit_status = server.process().Wait(std::chrono::seconds(kShutdownSeconds + 3));
        const std::string log = server.process().Stderr();
        EXPECT_EQ(faults.exit_status, 0)
            << log.substr(log.size() - std::min<std::size_t>(log.size(), 2000));
        EXPECT_LT(BusyCrowd::Clock::now() - signalled, std::chrono::seconds(kShutdownSeconds));

        std::printf(
            "round %d: %zu replies (%zu list failures) on %zu connections, %ld refused connects; "
            "%zu lost, %zu wrong, %zu in CLOSE-WAIT, exit %d\n",
            round, answered, list_failed, crowd.connections(), refused, faults.lost, faults.wrong,
            faults.abandoned, faults.exit_status);
        if (faults.Clean()) ++clean_rounds;
    }
    EXPECT_EQ(clean_rounds, rounds)
        << rounds - clean_rounds << " of " << rounds << " rounds failed their clients";
}

}  // namespace
