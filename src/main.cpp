#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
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
#include "database/mysql/async_db.h"
#include "database/mysql/migration.h"
#include "database/mysql/mysql.h"
#include "database/redis/loop_redis.h"
#include "database/redis/redis_options.h"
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
#include "ops/embedded.h"
#include "ops/listener.h"
#include "ops/request_counting.h"
#include "routes/register.h"

namespace {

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

}  // namespace

// Start-up runs once, in order, on this thread, which then waits in Listen for a stop signal.
// After a graceful stop every object goes in reverse order of its making: the App, whose loops
// have stopped with nothing left queued on them, before what its request functions used.
int main() {
    common::EndStartupOnSignal();
    config::Load();
    const config::Config& cfg = config::AppConfig();

    database::MySQLOptions mysql_options{
        .user = cfg.db_user,
        .password = cfg.db_password,
        .host = cfg.db_host,
        .port = cfg.db_port,
        .database = cfg.db_name,
    };
    if (auto s = database::ConnectMySQL(mysql_options); !s.ok()) {
        common::Fatal("MySQL 연결 실패: " + s.error().message);
    }
    common::LogLine("MySQL 연결 성공");

    // A failed migration is not fatal: the server still answers what it can.
    (void)database::Migrate(*database::ProcessDB(),
                            {database::RecordTraits<auth::User>::table,
                             database::RecordTraits<announcement::Announcement>::table,
                             database::RecordTraits<download::Info>::table});
    // Its session is closed before the pool opens any, so that DB_MAX_CONNS bounds the server's
    // sessions from the first.
    const database::ServerTraits server = database::ProcessDB()->Server();
    database::CloseProcessDB();

    database::RedisOptions redis_options;
    redis_options.addr = cfg.redis_addr;
    redis_options.password = cfg.redis_password;
    redis_options.sentinels = database::SplitAddrList(cfg.redis_sentinels);
    redis_options.master_name = cfg.redis_master_name;
    redis_options.sentinel_password = cfg.redis_sentinel_password;

    // Requests are counted only for an operators' port that shows the counts.
    metrics::Registry registry;
    metrics::RequestMetrics request_metrics(registry);
    ops::RequestCounting request_counting(request_metrics);

    httpserver::Settings http_settings;
    http_settings.read_timeout = std::chrono::seconds(cfg.http_read_timeout);
    http_settings.write_timeout = std::chrono::seconds(cfg.http_write_timeout);
    if (!cfg.metrics_addr.empty()) http_settings.observer = &request_counting;
    http_settings.shutdown_timeout = std::chrono::seconds(cfg.shutdown_timeout);
    http_settings.io_threads = static_cast<unsigned>(cfg.worker_threads);
    httpserver::App app(std::move(http_settings));

    // The request path's clients, one per event loop, and the threads that hash passwords: no
    // loop ever waits on the network or on bcrypt. Declared after the app, so they go before
    // its loops do.
    const std::vector<asio::io_context*> loops = app.loops();
    database::AsyncDB db(loops, mysql_options, server, static_cast<std::size_t>(cfg.db_max_conns));
    database::LoopRedis sessions(loops, redis_options);
    // Through loop 0's own client, so that the connection stays in its pool for the requests.
    common::Status pinged = common::Ok();
    common::Status ping_ran = app.RunOnLoop(0, [&]() -> asio::awaitable<void> {
        database::AsyncRedisClient* client = co_await sessions.Client();
        pinged = co_await client->Ping();
    }());
    if (!ping_ran.ok()) pinged = ping_ran;
    if (!pinged.ok()) common::Fatal("Redis 연결 실패: " + pinged.error().message);
    common::LogLine("Redis 연결 성공");
    common::WorkerPool hashing;

    auth::Repository auth_repo = auth::NewRepository(db);
    auth::Service auth_svc = auth::NewService(auth_repo, sessions, hashing, cfg.jwt_secret,
                                              cfg.jwt_expiry_hours, common::SystemNow);
    auth::Handler auth_handler = auth::NewHandler(auth_svc);
    // Not fatal: the server still serves registration, login and the public routes.
    common::Status admin = common::Ok();
    common::Status ran = app.RunOnLoop(0, [&]() -> asio::awaitable<void> {
        admin = co_await auth_svc.EnsureAdmin(cfg.admin_username, cfg.admin_password);
    }());
    if (!ran.ok()) admin = ran;
    if (!admin.ok()) {
        common::LogLine("admin 계정 생성 실패: " + admin.error().message);
    } else {
        common::LogLine("admin 계정 확인 완료: " + cfg.admin_username);
    }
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
    app.Use(httpserver::NewRequestLog());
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
        auto count = [](std::size_t n) { return static_cast<double>(n); };
        metrics::AddPoolReaders(
            registry, "mysql",
            {.open = [&] { return count(db.Figures().open); },
             .in_use = [&] { return count(db.Figures().in_use); },
             .idle = [&] { return count(db.Figures().idle); },
             .waiters = [&] { return count(db.Figures().waiting); },
             .wait_seconds_total =
                 [&] { return std::chrono::duration<double>(db.Figures().waited).count(); }});
        // The Redis pools do not time their waiters.
        metrics::AddPoolReaders(registry, "redis",
                                {.open = [&] { return count(sessions.Figures().open); },
                                 .in_use =
                                     [&] {
                                         auto f = sessions.Figures();
                                         return count(f.open > f.idle ? f.open - f.idle : 0);
                                     },
                                 .idle = [&] { return count(sessions.Figures().idle); },
                                 .waiters = [&] { return count(sessions.Figures().waiting); },
                                 .wait_seconds_total = {}});
        metrics::AddBcryptReaders(registry, {.queued = [&] { return count(hashing.Queued()); },
                                             .busy = [&] { return count(hashing.Running()); }});
        if (auto s = ops_listener.Start(cfg.metrics_addr); !s.ok()) {
            common::Fatal("METRICS_ADDR 사용 불가 (" + cfg.metrics_addr +
                          "): " + s.error().message);
        }
    }
    // From the first moment of a stop, a balancer that probes readiness sends nothing more. The
    // watch of the Sentinels ends with it, since the loops stop only once nothing waits on them.
    app.OnStopBegin([&ops_listener, &sessions] {
        ops_listener.SetDraining();
        sessions.StopWatch();
    });
    auto served = app.Listen(":" + cfg.app_port);
    if (!served.ok()) common::Fatal(served.error().message);
    return 0;
}
