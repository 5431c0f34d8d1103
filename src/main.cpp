#include <algorithm>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "announcement/announcement.h"
#include "announcement/handler.h"
#include "announcement/repository.h"
#include "announcement/service.h"
#include "auth/handler.h"
#include "auth/repository.h"
#include "auth/service.h"
#include "auth/user.h"
#include "common/log.h"
#include "common/processors.h"
#include "common/startup_signals.h"
#include "common/time.h"
#include "common/worker_pool.h"
#include "config/config.h"
#include "database/mysql/db.h"
#include "database/mysql/migration.h"
#include "database/redis/rdb.h"
#include "database/redis/retry_rules.h"
#include "download/handler.h"
#include "download/info.h"
#include "download/repository.h"
#include "download/service.h"
#include "httpserver/app.h"
#include "httpserver/filters/cors.h"
#include "httpserver/filters/request_log.h"
#include "metrics/registry.h"
#include "metrics/request_metrics.h"
#include "metrics/sources.h"
#include "middleware/guards.h"
#include "ops/check_config.h"
#include "ops/command_line.h"
#include "ops/database_options.h"
#include "ops/embedded.h"
#include "ops/listener.h"
#include "ops/loop_heartbeat.h"
#include "ops/request_counting.h"
#include "ops/service_manager.h"
#include "routes/register.h"

namespace {

constexpr int kHashingNice = 10;

// How the process sized itself, so that an operator can check it against the limits set for it
// (taskset, a container's CPU limit, WORKER_THREADS).
std::string sizingLine(const common::ProcessorCount& processors,
                       std::size_t event_loops,
                       bool loops_fixed,
                       std::size_t bcrypt_threads) {
    return "processors: " + std::to_string(processors.count) + " usable (" + processors.source +
           "); " + std::to_string(event_loops) + " event loops" +
           (loops_fixed ? " (WORKER_THREADS)" : "") + ", " + std::to_string(bcrypt_threads) +
           " bcrypt threads";
}

httpserver::Settings httpSettings(const config::Config& cfg, httpserver::ServeObserver* observer) {
    httpserver::Settings settings;
    settings.read_timeout = std::chrono::seconds(cfg.http_read_timeout);
    settings.write_timeout = std::chrono::seconds(cfg.http_write_timeout);
    settings.observer = observer;
    settings.shutdown_timeout = std::chrono::seconds(cfg.shutdown_timeout);
    settings.io_threads = static_cast<unsigned>(cfg.worker_threads);
    return settings;
}

// The attempt limits and the queue bound of the logins, reporting to `counted`.
auth::LoginPolicy loginPolicy(const config::Config& cfg, const metrics::LoginMetrics& counted) {
    auth::AttemptSettings limits{
        .address_failures = cfg.login_address_failures,
        .address_window = std::chrono::seconds(cfg.login_address_window),
        .name_failures = cfg.login_name_failures,
        .name_window = std::chrono::seconds(cfg.login_name_window),
        .known_for = std::chrono::seconds(cfg.login_known_seconds),
    };
    return {
        .limits = auth::AttemptLimits(limits),
        .max_hash_wait = std::chrono::seconds(cfg.bcrypt_max_wait),
        .events = {.limited =
                       [&counted](auth::Limit limit) {
                           (limit == auth::Limit::kAddress ? counted.limited_address
                                                           : counted.limited_name)
                               .Inc();
                       },
                   .shed = [&counted] { counted.shed.Inc(); },
                   .limits_failed = [&counted] { counted.limit_errors.Inc(); }},
    };
}

// Hashing threads run below the event loops' priority: a flood of logins then takes the
// processors only while the loops leave them idle, instead of stretching every other request.
common::WorkerPoolOptions hashingOptions(const metrics::LoginMetrics& counted) {
    return {
        .threads = 0, .nice = kHashingNice, .on_wait = [&counted](std::chrono::nanoseconds waited) {
            counted.hash_wait.Observe(std::chrono::duration<double>(waited).count());
        }};
}

// Start-up's checks in order, on loop 0 and over the connections the request path goes on to
// use: MySQL's version and a ping, the tables, a Redis ping, the administrator's account. Each
// line is written as its step ends. The text of the fatal line when the server must not serve.
asio::awaitable<std::optional<std::string>> startUp(const config::Config& cfg,
                                                    database::DB& db,
                                                    database::RDB& sessions,
                                                    auth::Service& accounts) {
    if (auto s = co_await db.Open(); !s.ok()) co_return "MySQL 연결 실패: " + s.error().message;
    common::LogLine("MySQL 연결 성공");
    std::vector<database::TableDef> tables = {
        database::RecordTraits<auth::User>::table,
        database::RecordTraits<announcement::Announcement>::table,
        database::RecordTraits<download::Info>::table,
    };
    // A failed migration is not fatal: the server still answers what it can.
    (void)co_await database::Migrate(db, std::move(tables));

    database::RedisClient* redis = co_await sessions.Client();
    if (auto s = co_await redis->Ping(); !s.ok()) co_return "Redis 연결 실패: " + s.error().message;
    common::LogLine("Redis 연결 성공");

    // Not fatal: the server still serves registration, login and the public routes.
    if (auto s = co_await accounts.EnsureAdmin(cfg.admin_username, cfg.admin_password); !s.ok()) {
        common::LogLine("admin 계정 생성 실패: " + s.error().message);
    } else {
        common::LogLine("admin 계정 확인 완료: " + cfg.admin_username);
    }
    co_return std::nullopt;
}

// Runs start-up on loop 0 and ends the process with its fatal line, if it has one.
void runStartUp(httpserver::App& app, asio::awaitable<std::optional<std::string>> steps) {
    std::optional<std::string> fatal;
    common::Status ran =
        app.RunOnLoop(0, [&]() -> asio::awaitable<void> { fatal = co_await std::move(steps); }());
    if (!ran.ok()) common::Fatal(ran.error().message);
    if (fatal) common::Fatal(*fatal);
}

// The figures of the pools and the hashing threads, read when the metrics are scraped, and the
// waits for a pooled connection and the failures, observed as they end.
void addPoolMetrics(metrics::Registry& registry,
                    database::DB& db,
                    database::RDB& sessions,
                    const common::WorkerPool& hashing) {
    auto count = [](std::size_t n) { return static_cast<double>(n); };
    auto seconds = [](std::chrono::nanoseconds d) {
        return std::chrono::duration<double>(d).count();
    };
    metrics::AddPoolReaders(
        registry, "mysql",
        {.open = [&db, count] { return count(db.Figures().open); },
         .in_use = [&db, count] { return count(db.Figures().in_use); },
         .idle = [&db, count] { return count(db.Figures().idle); },
         .waiters = [&db, count] { return count(db.Figures().waiting); },
         .wait_seconds_total = [&db, seconds] { return seconds(db.Figures().waited); },
         .retries_total = [&db] { return static_cast<double>(db.Figures().retried); },
         .dropped_total = [&db] { return static_cast<double>(db.Figures().dropped); },
         .timeouts_total = {}});
    metrics::AddPoolReaders(
        registry, "redis",
        {.open = [&sessions, count] { return count(sessions.Figures().open); },
         .in_use =
             [&sessions, count] {
                 auto f = sessions.Figures();
                 return count(f.open > f.idle ? f.open - f.idle : 0);
             },
         .idle = [&sessions, count] { return count(sessions.Figures().idle); },
         .waiters = [&sessions, count] { return count(sessions.Figures().waiting); },
         .wait_seconds_total = [&sessions, seconds] { return seconds(sessions.Figures().waited); },
         .retries_total = [&sessions] { return static_cast<double>(sessions.Figures().retried); },
         .dropped_total = [&sessions] { return static_cast<double>(sessions.Figures().cut); },
         .timeouts_total =
             [&sessions] { return static_cast<double>(sessions.Figures().timed_out); }});
    metrics::CounterFamily& errors = metrics::AddPoolErrors(registry);
    db.OnError([&errors](std::string_view kind) { errors.With({"mysql", kind}).Inc(); });
    // Looked up once here, so that a failed command only adds to its counter.
    std::array<metrics::Counter*, database::kRedisFailures> redis_errors{};
    redis_errors[static_cast<int>(database::RedisFailure::kNetwork)] =
        &errors.With({"redis", "network"});
    redis_errors[static_cast<int>(database::RedisFailure::kProtocol)] =
        &errors.With({"redis", "protocol"});
    redis_errors[static_cast<int>(database::RedisFailure::kServer)] =
        &errors.With({"redis", "server"});
    redis_errors[static_cast<int>(database::RedisFailure::kPoolExhausted)] =
        &errors.With({"redis", "pool_timeout"});
    sessions.OnFailure([redis_errors](database::RedisFailure kind) {
        redis_errors[static_cast<int>(kind)]->Inc();
    });
    metrics::Histogram& mysql_waits = metrics::AddPoolWaits(registry, "mysql");
    db.OnWait([&mysql_waits, seconds](std::chrono::nanoseconds waited) {
        mysql_waits.Observe(seconds(waited));
    });
    metrics::Histogram& redis_waits = metrics::AddPoolWaits(registry, "redis");
    sessions.OnWait([&redis_waits, seconds](std::chrono::nanoseconds waited) {
        redis_waits.Observe(seconds(waited));
    });
    metrics::AddBcryptReaders(registry,
                              {.queued = [&hashing, count] { return count(hashing.Queued()); },
                               .busy = [&hashing, count] { return count(hashing.Running()); }});
}

// What can only fail once serving starts is judged first, so that a start that cannot serve
// ends in milliseconds, before MySQL or Redis is contacted, with the line it would end with.
void reserveListeners(httpserver::App& app, const config::Config& cfg) {
    if (auto s = app.Reserve(config::ApiAddress(cfg)); !s.ok()) common::Fatal(s.error().message);
    if (cfg.metrics_addr.empty()) return;
    if (auto a = ops::ParseListenAddress(cfg.metrics_addr); !a.ok()) {
        common::Fatal("METRICS_ADDR 사용 불가 (" + cfg.metrics_addr + "): " + a.error().message);
    }
}

// The service manager hears READY=1 once every listener serves, STOPPING=1 as a graceful stop
// begins, and, when it asked for a watchdog, WATCHDOG=1 only while every event loop turns. The
// same beats time how late the loops run, for the metrics.
void tellServiceManager(httpserver::App& app,
                        const ops::ServiceNotifier& notifier,
                        metrics::Histogram* loop_lag,
                        std::optional<ops::LoopHeartbeat>& heartbeat) {
    const auto watchdog =
        std::chrono::duration_cast<std::chrono::milliseconds>(notifier.watchdog_interval() / 2);
    app.OnServing([&app, &notifier, loop_lag, &heartbeat, watchdog] {
        notifier.Send("READY=1");
        if (watchdog.count() <= 0 && loop_lag == nullptr) return;
        ops::HeartbeatOptions beats{.lag = loop_lag, .all_turned = {}};
        if (watchdog.count() > 0) {
            beats.tick = std::min(beats.tick, watchdog);
            beats.all_turned = [&notifier] { notifier.Send("WATCHDOG=1"); };
        }
        heartbeat.emplace(app.loops(), std::move(beats));
    });
}

// The format is set before the first line, so that a log shipper never sees a line of the other.
const config::Config& loadSettings() {
    std::vector<std::string> warnings = config::Load();
    const config::Config& cfg = config::AppConfig();
    common::SetLogFormat(cfg.log_format == "json" ? common::LogFormat::kJson
                                                  : common::LogFormat::kText);
    for (const std::string& w : warnings) common::LogLine("warning: " + w, common::LogLevel::kWarn);
    return cfg;
}

httpserver::RequestLogOptions requestLogOptions(const config::Config& cfg,
                                                const httpserver::TrustedProxies& proxies) {
    httpserver::RequestLogOptions options;
    options.proxies = &proxies;
    options.format = common::CurrentLogFormat();
    if (cfg.request_log == "errors") options.mode = httpserver::RequestLogMode::kErrorsAndSlow;
    if (cfg.request_log == "off") options.mode = httpserver::RequestLogMode::kOff;
    return options;
}

int serve() {
    common::EndStartupOnSignal();
    const config::Config& cfg = loadSettings();

    // Requests are counted only for an operators' port that shows the counts.
    metrics::Registry registry;
    metrics::RequestMetrics request_metrics(registry);
    ops::RequestCounting request_counting(request_metrics);
    httpserver::App app(httpSettings(cfg, cfg.metrics_addr.empty() ? nullptr : &request_counting));
    reserveListeners(app, cfg);

    // The request path's clients, one per event loop, and the threads that hash passwords: no
    // loop ever waits on the network or on bcrypt. Declared after the app, so they go before
    // its loops do. Start-up runs on them too, so that what it opens stays for the requests.
    const std::vector<asio::io_context*> loops = app.loops();
    const database::MySQLOptions mysql_options = ops::MySQLOptionsOf(cfg);
    const database::RedisOptions redis_options = ops::RedisOptionsOf(cfg);
    database::DB db(loops, mysql_options, static_cast<std::size_t>(cfg.db_max_conns));
    database::RDB sessions(loops, redis_options);
    const metrics::LoginMetrics login_metrics = metrics::AddLoginMetrics(registry);
    common::WorkerPool hashing(hashingOptions(login_metrics));
    auto proxies = httpserver::TrustedProxies::Parse(cfg.trusted_proxies);
    if (!proxies.ok()) common::Fatal("TRUSTED_PROXIES 사용 불가: " + proxies.error().message);

    auth::Repository auth_repo = auth::NewRepository(db);
    auth::Service auth_svc =
        auth::NewService(auth_repo, sessions, hashing, cfg.jwt_secret, cfg.jwt_expiry_hours,
                         common::SystemNow, loginPolicy(cfg, login_metrics));
    auth::Handler auth_handler = auth::NewHandler(auth_svc, *proxies);
    runStartUp(app, startUp(cfg, db, sessions, auth_svc));
    // After the lines of the start-up checks, so that they keep their order and a failed start
    // still ends with its fatal line.
    common::LogLine(sizingLine(common::UsableProcessors(), loops.size(), cfg.worker_threads != 0,
                               hashing.Threads()));

    announcement::Repository notice_repo = announcement::NewRepository(db);
    announcement::Service notice_svc = announcement::NewService(notice_repo);
    announcement::Handler notice_handler = announcement::NewHandler(notice_svc);

    download::Repository download_repo = download::NewRepository(db);
    download::Service download_svc = download::NewService(download_repo);
    download::Handler download_handler = download::NewHandler(download_svc);

    // The log goes first so that it times and records everything behind it, preflights too.
    app.Use(httpserver::NewRequestLog(requestLogOptions(cfg, *proxies)));
    app.Use(httpserver::NewCORS(cfg.cors_allowed_origin));
    routes::Guards guards{
        .auth = middleware::NewAuth(cfg.jwt_secret, sessions, common::SystemNow),
        .admin_only = middleware::AdminOnly,
    };
    routes::Register(app, guards, auth_handler, notice_handler, download_handler);

    // The operators' port comes up after every start-up check, before the API's port, so that a
    // probe never finds it up while start-up could still fail.
    // Readiness asks the request path's own pool, so that it opens no MySQL connection beyond
    // DB_MAX_CONNS.
    ops::ListenerOptions ops_options{.mysql = mysql_options,
                                     .mysql_pool = ops::MySQLPoolCheck(db, *loops.front()),
                                     .redis = redis_options,
                                     .redis_target = sessions.target()};
    ops::Listener ops_listener(registry, std::move(ops_options));
    if (!cfg.metrics_addr.empty()) {
        metrics::AddProcessMetrics(registry, {.version = std::string(ops::BuildVersion()),
                                              .commit = std::string(ops::BuildCommit())});
        metrics::AddSizing(registry, {.usable_processors = common::UsableProcessors().count,
                                      .event_loops = loops.size()});
        addPoolMetrics(registry, db, sessions, hashing);
        if (auto s = ops_listener.Start(cfg.metrics_addr); !s.ok()) {
            common::Fatal("METRICS_ADDR 사용 불가 (" + cfg.metrics_addr +
                          "): " + s.error().message);
        }
    }
    // From the first moment of a stop, a balancer that probes readiness sends nothing more. The
    // watch of the Sentinels ends with it, since the loops stop only once nothing waits on them.
    ops::ServiceNotifier notifier;
    metrics::Histogram* loop_lag =
        cfg.metrics_addr.empty() ? nullptr : &metrics::AddLoopLag(registry);
    std::optional<ops::LoopHeartbeat> heartbeat;
    tellServiceManager(app, notifier, loop_lag, heartbeat);
    app.OnStopBegin([&ops_listener, &sessions, &notifier] {
        notifier.Send("STOPPING=1");
        ops_listener.SetDraining();
        sessions.StopWatch();
    });
    auto served = app.Listen(config::ApiAddress(cfg));
    if (!served.ok()) common::Fatal(served.error().message);
    return 0;
}

}  // namespace

// Start-up runs once, in order, on this thread, which then waits in Listen for a stop signal.
// After a graceful stop every object goes in reverse order of its making: the App, whose loops
// have stopped with nothing left queued on them, before what its request functions used.
// Anything on the command line is a question for the binary; nothing is served then.
int main(int argc, char** argv) {
    switch (ops::ParseCommandLine({argv, static_cast<std::size_t>(argc)})) {
        case ops::Command::kServe:
            return serve();
        case ops::Command::kVersion:
            std::fputs(ops::VersionText().c_str(), stdout);
            return 0;
        case ops::Command::kHelp:
            std::fputs(ops::HelpText().c_str(), stdout);
            return 0;
        case ops::Command::kCheckConfig:
            return ops::CheckConfig(config::InspectSettings(".env"));
        case ops::Command::kUnknown:
            break;
    }
    std::fputs(ops::UsageText().c_str(), stderr);
    return 2;
}
