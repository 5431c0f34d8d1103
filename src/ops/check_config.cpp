/*
 * Runs a dry start in two stages: the settings are parsed with the HTTP server's own parsers, then
 * one coroutine contacts MySQL and after it Redis on an event loop that lives only for this call.
 * Each stage reports its findings as it goes and yields a bool, and the two are joined only at the
 * end. A fault in one stage therefore never hides those of the other.
 */
#include "ops/check_config.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "database/mysql/mysql_conn.h"
#include "database/redis/redis_client.h"
#include "httpserver/listen_address.h"
#include "httpserver/routing/client_address.h"
#include "ops/database_options.h"

namespace ops {
namespace {

// Long enough for a server across a network, short enough for an operator at a prompt.
constexpr std::chrono::milliseconds kConnectLimit{5000};

// The newline is added to a copy so that the whole line goes out in one write call. The result of
// the write is dropped: a closed standard error does not change the exit status.
void say(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// The settings on their own, before anything is contacted; false when a start would fail.
bool judgeSettings(const config::Settings& read) {
    // A fault only clears this flag and judging goes on, so one run lists every bad setting.
    // Warnings leave it as it is.
    bool usable = true;
    if (!read.missing.empty()) {
        say("error: required settings are empty: " + read.missing);
        usable = false;
    }
    for (const std::string& w : read.warnings) say("warning: " + w);
    const config::Config& cfg = read.config;
    if (auto api = httpserver::ParseApiEndpoint(config::ApiAddress(cfg)); !api.ok()) {
        say("error: APP_HOST/APP_PORT: " + api.error().message);
        usable = false;
    }
    // An empty METRICS_ADDR is a valid choice, so it is not handed to the parser.
    if (!cfg.metrics_addr.empty()) {
        if (auto ops = httpserver::ParseListenAddress(cfg.metrics_addr); !ops.ok()) {
            say("error: METRICS_ADDR \"" + cfg.metrics_addr + "\": " + ops.error().message);
            usable = false;
        }
    }
    if (auto proxies = httpserver::TrustedProxies::Parse(cfg.trusted_proxies); !proxies.ok()) {
        say("error: TRUSTED_PROXIES \"" + cfg.trusted_proxies + "\": " + proxies.error().message);
        usable = false;
    }
    return usable;
}

// Says whether `where` answered; true when it did.
bool told(const std::string& where, const common::Status& answered) {
    if (!answered.ok()) {
        say("error: " + where + ": " + answered.error().message);
        return false;
    }
    say("ok: " + where + " answers");
    return true;
}

// A failed connect and a failed ping end in the same status, so either is reported under the same
// host and port.
asio::awaitable<bool> tryMySQL(asio::io_context& io, const config::Config& cfg) {
    auto opened = co_await database::MySQLConn::Connect(io, MySQLOptionsOf(cfg), kConnectLimit);
    common::Status answered = common::Ok();
    if (opened.ok()) {
        answered = co_await opened.value()->Ping();
    } else {
        answered = opened.error();
    }
    co_return told("MySQL at " + cfg.db_host + ":" + cfg.db_port, answered);
}

asio::awaitable<bool> tryRedis(asio::io_context& io, const config::Config& cfg) {
    // Retries are off and each step is bounded by the limit, so a dead server is reported soon.
    database::RedisClient client(io, OneTryOptions(RedisOptionsOf(cfg), kConnectLimit));
    common::Status answered = co_await client.Ping();
    const std::string where =
        cfg.redis_sentinels.empty()
            ? "Redis at " + cfg.redis_addr
            : "Redis primary \"" + cfg.redis_master_name + "\" via " + cfg.redis_sentinels;
    co_return told(where, answered);
}

asio::awaitable<void> tryBoth(asio::io_context& io,
                              const config::Config& cfg,
                              bool& ok,
                              bool& done) {
    // Both results are taken before they are combined, so Redis is tried and reported even when
    // MySQL failed.
    bool mysql = co_await tryMySQL(io, cfg);
    bool redis = co_await tryRedis(io, cfg);
    ok = mysql && redis;
    done = true;
}

}  // namespace

int CheckConfig(const config::Settings& read) {
    bool usable = judgeSettings(read);
    asio::io_context io;
    bool reachable = false;
    bool done = false;
    // The coroutine holds references to this function's locals, which is sound because the loop
    // below runs it on this same thread. Should the loop run out of work first, `reachable` is
    // still false and the status is 1.
    asio::co_spawn(io, tryBoth(io, read.config, reachable, done), asio::detached);
    // A client may leave work of its own behind (a Sentinel's watch); the check ends with it.
    while (!done && io.run_one() != 0) {
    }
    // With ADMIN_PASSWORD empty and both databases answering, this is false && true, so the status
    // is 1.
    const bool would_start = usable && reachable;
    say(would_start ? "configuration ok: a start would succeed"
                    : "configuration not usable: a start would fail");
    return would_start ? 0 : 1;
}

}  // namespace ops
