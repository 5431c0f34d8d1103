// The operators' port of the real binary: probes, metrics, the document, and its start-up line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/processors.h"
#include "support/api_server.h"
#include "support/held_listener.h"
#include "support/services.h"

namespace {

using testsupport::ApiServer;
using testsupport::Env;
using testsupport::RawClient;
using testsupport::RawReply;
using testsupport::RedisServer;

constexpr char kDatabase[] = "api_metrics";

// Opens a new connection for each call and writes method and target unchanged, so callers can send
// query strings or methods the port refuses. Yields nullopt when sending fails or no reply is
// read.
std::optional<RawReply> get(std::uint16_t port,
                            std::string_view target,
                            std::string_view method = "GET") {
    RawClient c(port);
    std::string req(method);
    req.append(" ").append(target).append(" HTTP/1.1\r\nHost: ops\r\n\r\n");
    if (!c.Send(req)) return std::nullopt;
    return c.ReadReply();
}

// What prometheus_client made of the text: family types and samples by their written form.
struct Parsed {
    // True only when the parser script ran and exited with status 0.
    bool ok = false;
    // The client library drops "_total" from a counter's family name, so the type is under
    // "quarn_http_requests" while its samples keep "quarn_http_requests_total".
    std::map<std::string, std::string> types;  // family -> type
    // A sample without labels keeps empty braces in its key, as in "quarn_event_loops{}".
    std::map<std::string, double> samples;     // name{label=value,...} -> value
};

// Writes the text to a file in dir, feeds it to the Python script through a shell, and reads back
// two kinds of line: "TYPE family type" and "series value". A second call with the same dir
// overwrites the file.
Parsed parseExposition(const std::string& text, const std::string& dir) {
    std::string in = dir + "/exposition.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(in) << text;
    std::string cmd = std::string("/usr/bin/python3 ") + QUARN_PARSE_SCRIPT + " < " + in;
    Parsed out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::string all;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) all.append(buf, n);
    // The pipe is read to its end before pclose, so the script cannot block on a full pipe while
    // being waited for.
    out.ok = ::pclose(p) == 0;
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("TYPE ")) {
            std::size_t sp = line.rfind(' ');
            // "TYPE " is five characters. For "TYPE a gauge" the last space is at 6, so the family
            // is substr(5, 1), "a", and the type is "gauge".
            out.types[line.substr(5, sp - 5)] = line.substr(sp + 1);
        } else if (std::size_t sp = line.rfind(' '); sp != std::string::npos) {
            // Splitting at the last space keeps label values that contain spaces whole. A value
            // that is not a number makes stod throw.
            out.samples[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
        }
    }
    return out;
}

class OpsPortTest : public ::testing::Test {
protected:
    // The database is made fresh once for the suite, so the tests share what is in it; each test
    // starts its own Redis and server, and the counters begin at zero with each server.
    static void SetUpTestSuite() { testsupport::FreshDatabase(kDatabase); }

    // Starts the server with its two ports on free numbers and returns once both accept
    // connections. It returns void because the ASSERT macros need that.
    void startServer(RedisServer& redis, const Env& extra = {}) {
        ops_port_ = testsupport::FreePort();
        Env env = testsupport::ServerEnv(kDatabase, redis.addr(), testsupport::FreePort());
        env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(ops_port_);
        // Applied last, so a test's own settings override the defaults, METRICS_ADDR included.
        for (const auto& [name, value] : extra) env[name] = value;
        server_ = std::make_unique<ApiServer>(env);
        ASSERT_TRUE(server_->listening()) << server_->process().Stderr();
        // The operators' port opens before the API's, so it listens by now.
        ASSERT_TRUE(testsupport::WaitForPort(ops_port_, std::chrono::seconds(1)));
    }

    std::uint16_t ops_port_ = 0;
    // Belongs to the fixture, so it is destroyed after the test body's local Redis.
    std::unique_ptr<ApiServer> server_;
};

// The steps share one server and their order matters: the API requests come before the scrape,
// because the counters are compared with exact totals, and the logs are read last, when every
// request has been made.
TEST_F(OpsPortTest, ServesProbesMetricsAndTheDocument) {
    RedisServer redis;
    // The loops fixed by the operator rather than counted from the processors.
    startServer(redis, {{"WORKER_THREADS", "3"}});

    auto health = get(ops_port_, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");

    auto ready = get(ops_port_, "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->status, 200);
    EXPECT_EQ(ready->body, R"({"mysql":"ok","redis":"ok"})");
    EXPECT_EQ(ready->Header("Content-Type"), "application/json");

    // One API request first: its log line must be the only one that the log gets.
    auto api = server_->Call("GET", "/api/announcements");
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, 200);
    // Refused by a guard, with and without a trailing slash; a preflight for a guarded route;
    // requests the parser refuses.
    struct Sent {
        std::string raw;
        int status;
    };
    // The head comes to 5012 bytes: 28 before the run of letters, 4980 letters, and 4 for the
    // closing line ends.
    const std::string big_head = "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(4980, 'a');
    // The statuses here feed the exact counts checked after the scrape: two 401, one 204, two 400,
    // one 431 and one 413. Adding or removing an entry means changing those counts too. The last
    // entry declares one byte more than 4 MiB and sends no body, so the refusal has to come from
    // the header alone.
    const Sent sent[] = {
        {"GET /api/users HTTP/1.1\r\nHost: t\r\n\r\n", 401},
        {"GET /API/Users/ HTTP/1.1\r\nHost: t\r\n\r\n", 401},
        {"OPTIONS /api/users/7/role HTTP/1.1\r\nHost: t\r\nOrigin: https://quarn.example\r\n"
         "Access-Control-Request-Method: PATCH\r\n\r\n",
         204},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {big_head + "\r\n\r\n", 431},
        {"POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Length: 4194305\r\n\r\n", 413},
    };
    for (const Sent& r : sent) {
        auto reply = server_->Send(r.raw);
        ASSERT_TRUE(reply) << r.raw.substr(0, 60);
        EXPECT_EQ(reply->status, r.status) << r.raw.substr(0, 60);
    }

    auto scraped = get(ops_port_, "/metrics");
    ASSERT_TRUE(scraped);
    EXPECT_EQ(scraped->status, 200);
    EXPECT_EQ(scraped->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    Parsed m = parseExposition(scraped->body, server_->process().dir());
    ASSERT_TRUE(m.ok) << scraped->body;
    EXPECT_EQ(m.types["quarn_http_requests"], "counter");
    EXPECT_EQ(m.types["quarn_http_request_duration_seconds"], "histogram");
    EXPECT_EQ(m.types["quarn_http_requests_in_progress"], "gauge");
    EXPECT_EQ(m.types["quarn_http_connections_open"], "gauge");
    // The API request is counted under its route's pattern, never its path; one refused by a
    // guard, or a preflight, under the route it was meant for; a request the parser refused
    // under a label of its own.
    const std::pair<const char*, double> counted[] = {
        {"quarn_http_requests_total{method=GET,route=/api/announcements,status=200}", 1},
        {"quarn_http_request_duration_seconds_count{route=/api/announcements}", 1},
        {"quarn_http_requests_total{method=GET,route=/api/users,status=401}", 2},
        {"quarn_http_requests_total{method=OPTIONS,route=/api/users/:id/role,status=204}", 1},
        {"quarn_http_requests_total{method=OTHER,route=malformed,status=400}", 2},
        {"quarn_http_requests_total{method=OTHER,route=malformed,status=431}", 1},
        {"quarn_http_requests_total{method=OTHER,route=malformed,status=413}", 1},
    };
    for (const auto& [series, value] : counted) {
        // Indexing a map creates a missing key with 0, so an absent series fails here against its
        // non-zero count.
        EXPECT_EQ(m.samples[series], value) << series << " in\n" << scraped->body;
    }
    for (const auto& [name, value] : m.samples) {
        EXPECT_EQ(name.find("route=unmatched"), std::string::npos) << name;
        // The comma ends the label value, so the legitimate "/api/users/:id/role" does not match.
        EXPECT_EQ(name.find("route=/api/users/,"), std::string::npos) << name;
    }
    // Each API request has had its reply by now, and the scrape itself goes to the operators'
    // port, which this gauge leaves out.
    EXPECT_EQ(m.samples["quarn_http_requests_in_progress{}"], 0);
    for (const char* figure :
         {"quarn_db_connections_idle{pool=mysql}", "quarn_db_connections_open{pool=redis}",
          "quarn_db_waiters{pool=mysql}", "quarn_db_wait_seconds_total{pool=mysql}",
          "quarn_db_retries_total{pool=mysql}", "quarn_db_connections_dropped_total{pool=mysql}",
          "quarn_db_wait_duration_seconds_count{pool=mysql}", "process_max_fds{}",
          "quarn_bcrypt_queue_length{}", "quarn_bcrypt_threads_busy{}"}) {
        // These values are not predictable or may be zero, so presence is checked with count;
        // indexing would create the key and hide its absence.
        EXPECT_EQ(m.samples.count(figure), 1u) << figure << " in\n" << scraped->body;
    }
    EXPECT_GE(m.samples["quarn_db_connections_open{pool=mysql}"], 1);
    EXPECT_EQ(m.types["quarn_usable_processors"], "gauge");
    EXPECT_GE(m.samples["quarn_usable_processors{}"], 1);
    // On Linux a child process inherits its parent's affinity mask, so the test's own count is an
    // upper bound for the server's.
    EXPECT_LE(m.samples["quarn_usable_processors{}"], common::AffinityProcessors());
    EXPECT_EQ(m.types["quarn_event_loops"], "gauge");
    // Equals the WORKER_THREADS value given at the start of the test, whatever the machine's
    // processors.
    EXPECT_EQ(m.samples["quarn_event_loops{}"], 3);
    EXPECT_GT(m.samples["process_resident_memory_bytes{}"], 1e6);
    EXPECT_GE(m.samples["process_open_fds{}"], 5);  // std streams, listeners, database sockets
    EXPECT_GE(m.samples["process_max_fds{}"], m.samples["process_open_fds{}"]);
    EXPECT_EQ(m.types["process_cpu_seconds"], "counter");
    EXPECT_GT(m.samples["process_cpu_seconds_total{}"], 0);
    // Each of the three loops has run the first beat posted to it at least.
    EXPECT_EQ(m.types["quarn_event_loop_lag_seconds"], "histogram");
    EXPECT_EQ(m.types["quarn_db_wait_duration_seconds"], "histogram");
    EXPECT_EQ(m.types["quarn_db_retries"], "counter");
    EXPECT_EQ(m.types["quarn_db_errors"], "counter");
    EXPECT_GE(m.samples["quarn_event_loop_lag_seconds_count{}"], 3);
    double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double started = m.samples["process_start_time_seconds{}"];
    // The start time is in seconds since the epoch and must fall between two minutes ago and one
    // second from now.
    EXPECT_GT(started, now - 120);
    EXPECT_LE(started, now + 1);
    bool build_seen = false;
    for (const auto& [name, value] : m.samples) {
        // Searched by prefix, since the full label set depends on the build. The flag makes the
        // test fail if no such series exists, when the loop body would otherwise check nothing.
        if (!name.starts_with("quarn_build_info{")) continue;
        build_seen = true;
        EXPECT_NE(name.find("version=0.1.0"), std::string::npos) << name;
        EXPECT_EQ(name.find("commit=}"), std::string::npos) << name;
        EXPECT_EQ(value, 1);
    }
    EXPECT_TRUE(build_seen) << scraped->body;

    auto doc = get(ops_port_, "/openapi.yaml");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->status, 200);
    EXPECT_EQ(doc->Header("Content-Type"), "application/yaml");
    std::ifstream file(testsupport::SourceDir() + "/docs/openapi.yaml", std::ios::binary);
    // The parentheses around the first iterator keep this from being read as a function
    // declaration. The file is opened in binary mode because the served document must equal it
    // byte for byte.
    std::string want((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(doc->body, want);

    struct Case {
        const char* method;
        const char* target;
        int status;
    };
    // Paths match exactly, so "/healthz/" is a 404, while a query string is ignored. A known path
    // with a method other than GET gives 405 and names GET in Allow. API routes do not exist on
    // this port.
    for (const Case& c : {Case{"GET", "/", 404}, Case{"GET", "/api/announcements", 404},
                          Case{"GET", "/healthz/", 404}, Case{"GET", "/metrics?x=1", 200},
                          Case{"POST", "/healthz", 405}, Case{"HEAD", "/metrics", 405}}) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        auto r = get(ops_port_, c.target, c.method);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        if (c.status == 405) {
            EXPECT_EQ(r->Header("Allow"), "GET");
        }
    }

    // The sizing follows the start-up checks' lines and names the loops' count as fixed.
    std::string err = server_->process().Stderr();
    std::size_t admin = err.find(" admin 계정 확인 완료: admin\n");
    std::size_t sizing = err.find(" processors: ");
    ASSERT_NE(sizing, std::string::npos) << err;
    // If the admin line is missing, its position is npos, the largest value, so this comparison
    // fails as well.
    EXPECT_LT(admin, sizing) << err;
    std::string sizing_line = err.substr(sizing, err.find('\n', sizing) - sizing);
    EXPECT_NE(sizing_line.find(" usable (affinity "), std::string::npos) << sizing_line;
    EXPECT_NE(sizing_line.find("); 3 event loops (WORKER_THREADS), "), std::string::npos)
        << sizing_line;
    EXPECT_TRUE(sizing_line.ends_with(" bcrypt threads")) << sizing_line;

    // The log holds the API request and nothing of the operators' port.
    std::string log = server_->process().Stdout() + server_->process().Stderr();
    // Finding the API request first proves that the log was captured, without which the absences
    // below would mean nothing.
    EXPECT_NE(log.find("/api/announcements"), std::string::npos) << log;
    for (const char* path : {"/healthz", "/readyz", "/metrics", "/openapi.yaml"}) {
        EXPECT_EQ(log.find(path), std::string::npos) << path << " in\n" << log;
    }
}

// Real Redis commands that fail: one the server answers with an error reply, then several
// against a Redis that has gone, each counted by its kind, with the retries and the cut
// connections they made.
TEST_F(OpsPortTest, CountsRedisFailuresByKind) {
    RedisServer redis;
    startServer(redis, {{"WORKER_THREADS", "1"}});
    // The attempt limits keep a hash under this name; a list there makes their script fail.
    redis.Cli("rpush login:name:ghost x");
    // The username must match the end of the Redis key above, "login:name:ghost", for the login to
    // run into the list.
    const std::string ghost = R"({"username":"ghost","password":"whatever-12"})";
    auto refused = server_->Call("POST", "/api/auth/login", ghost);
    ASSERT_TRUE(refused);
    // A failing attempt-limit script does not turn the login into a server error: the unknown user
    // still gets the ordinary refusal.
    EXPECT_EQ(refused->status, 401) << refused->body;
    // Returns a value, so it uses EXPECT, as the ASSERT macros work only in void functions. A
    // failed scrape is parsed as empty text.
    auto scrape = [this] {
        auto scraped = get(ops_port_, "/metrics");
        EXPECT_TRUE(scraped && scraped->status == 200);
        Parsed m = parseExposition(scraped ? scraped->body : "", server_->process().dir());
        EXPECT_TRUE(m.ok);
        return m;
    };
    Parsed before = scrape();
    // Exactly one: an error reply is counted once and, as the retry counter below shows, not tried
    // again.
    EXPECT_EQ(before.samples["quarn_db_errors_total{kind=server,pool=redis}"], 1);
    // Must come before the indexing on the next line, which would create the series. A kind that
    // has not occurred yet is still expected to be exported, with 0.
    EXPECT_EQ(before.samples.count("quarn_db_errors_total{kind=network,pool=redis}"), 1u);
    EXPECT_EQ(before.samples["quarn_db_errors_total{kind=network,pool=redis}"], 0);
    EXPECT_EQ(before.samples["quarn_db_retries_total{pool=redis}"], 0);
    EXPECT_GE(before.samples["quarn_db_connections_open{pool=redis}"], 1);
    for (const char* figure :
         {"quarn_db_connections_in_use{pool=redis}", "quarn_db_wait_seconds_total{pool=redis}",
          "quarn_db_wait_duration_seconds_count{pool=redis}",
          "quarn_db_connections_dropped_total{pool=redis}", "quarn_db_timeouts_total{pool=redis}",
          "quarn_db_errors_total{kind=pool_timeout,pool=redis}"}) {
        EXPECT_EQ(before.samples.count(figure), 1u) << figure;
    }

    // The idle connection the server cut is found closed; new ones are refused, and tried again.
    redis.Stop();
    // The status is left open; what the test needs is that the login gets a reply while Redis is
    // down.
    auto without = server_->Call("POST", "/api/auth/login", ghost);
    redis.Start();
    ASSERT_TRUE(without);
    Parsed after = scrape();
    // Lower bounds, since the number of attempts is not fixed here.
    EXPECT_GE(after.samples["quarn_db_errors_total{kind=network,pool=redis}"], 1);
    EXPECT_GE(after.samples["quarn_db_retries_total{pool=redis}"], 1);
    EXPECT_GE(after.samples["quarn_db_connections_dropped_total{pool=redis}"], 1);
    // Still 1: a lost connection counts as a network error and not as an error reply.
    EXPECT_EQ(after.samples["quarn_db_errors_total{kind=server,pool=redis}"], 1);
}

TEST_F(OpsPortTest, ReadinessNamesRedisWhileItIsDown) {
    RedisServer redis;
    startServer(redis);
    redis.Stop();
    auto down = get(ops_port_, "/readyz");
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503);
    // The body is compared whole, so MySQL must still be reported as healthy while Redis fails.
    EXPECT_EQ(down->body, R"({"mysql":"ok","redis":"error"})");
    // Liveness does not depend on the databases.
    auto health = get(ops_port_, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    redis.Start();
    // No wait and no polling after the restart: the first probe must already reach Redis again, so
    // an earlier failure may not be remembered.
    auto up = get(ops_port_, "/readyz");
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 200) << up->body;
}

TEST_F(OpsPortTest, AnUnusableAddressIsFatal) {
    RedisServer redis;
    // Lives for the whole test, so its port stays taken when the last case tries to listen there.
    testsupport::HeldListener held;  // the server cannot bind its port
    struct Case {
        std::string addr;
        std::string reason;
    };
    // The first seven are refused while the address is read, the last when listening. 99999999999
    // does not fit in 32 bits, yet must be reported as out of range and not as something other
    // than a number. "cannot listen: " is just the start of its reason, so the text after it is
    // not compared.
    const Case cases[] = {
        {"9464", "not host:port"},
        {"127.0.0.1:", "the port is not a number"},
        {"127.0.0.1:94x", "the port is not a number"},
        {"127.0.0.1:0", "the port is not between 1 and 65535"},
        {"127.0.0.1:65536", "the port is not between 1 and 65535"},
        {"127.0.0.1:99999999999", "the port is not between 1 and 65535"},
        {"::1:9464", "an IPv6 host must be in brackets"},
        {"127.0.0.1:" + std::to_string(held.port()), "cannot listen: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addr);
        Env env = testsupport::ServerEnv(kDatabase, redis.addr(), testsupport::FreePort());
        env["METRICS_ADDR"] = c.addr;
        // A plain process is used because this server is expected to exit with status 1 instead of
        // listening.
        testsupport::Process p({QUARN_BINARY}, env);
        EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 1);
        std::string err = p.Stderr();
        ASSERT_FALSE(err.empty());
        // The last line, after the start-up lines of the checks that passed.
        std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
        EXPECT_NE(last.find(" METRICS_ADDR 사용 불가 (" + c.addr + "): " + c.reason),
                  std::string::npos)
            << last;
        EXPECT_EQ(p.Stdout().find("quarn-api"), std::string::npos) << "no banner";
    }
}

}  // namespace
