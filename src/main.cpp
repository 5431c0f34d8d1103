#include <chrono>
#include <string>
#include <utility>

#include "announcement/announcement.h"
#include "announcement/handler.h"
#include "announcement/repository.h"
#include "announcement/service.h"
#include "auth/handler.h"
#include "auth/repository.h"
#include "auth/service.h"
#include "auth/user.h"
#include "common/log.h"
#include "common/time.h"
#include "config/config.h"
#include "database/mysql/migration.h"
#include "database/mysql/mysql.h"
#include "database/redis/redis.h"
#include "download/handler.h"
#include "download/info.h"
#include "download/repository.h"
#include "download/service.h"
#include "httpserver/app.h"
#include "httpserver/filters/cors.h"
#include "httpserver/filters/request_log.h"
#include "middleware/guards.h"
#include "routes/register.h"

// Start-up runs once, in order, on this thread, which then waits in Listen for a stop signal.
// After a graceful stop every object goes in reverse order of its making: the App, whose loops
// have stopped with nothing left queued on them, before what its request functions used.
int main() {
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

    database::RedisOptions redis_options;
    redis_options.addr = cfg.redis_addr;
    redis_options.password = cfg.redis_password;
    if (auto s = database::ConnectRedis(redis_options); !s.ok()) {
        common::Fatal("Redis 연결 실패: " + s.error().message);
    }
    common::LogLine("Redis 연결 성공");

    auth::Repository auth_repo = auth::NewRepository(*database::ProcessDB());
    auth::Service auth_svc = auth::NewService(auth_repo, *database::RDB, cfg.jwt_secret,
                                              cfg.jwt_expiry_hours, common::SystemNow);
    auth::Handler auth_handler = auth::NewHandler(auth_svc);
    // Not fatal: the server still serves registration, login and the public routes.
    if (auto s = auth_svc.EnsureAdmin(cfg.admin_username, cfg.admin_password); !s.ok()) {
        common::LogLine("admin 계정 생성 실패: " + s.error().message);
    } else {
        common::LogLine("admin 계정 확인 완료: " + cfg.admin_username);
    }

    announcement::Repository notice_repo = announcement::NewRepository(*database::ProcessDB());
    announcement::Service notice_svc = announcement::NewService(notice_repo);
    announcement::Handler notice_handler = announcement::NewHandler(notice_svc);

    download::Repository download_repo = download::NewRepository(*database::ProcessDB());
    download::Service download_svc = download::NewService(download_repo);
    download::Handler download_handler = download::NewHandler(download_svc);

    httpserver::Settings http_settings;
    http_settings.read_timeout = std::chrono::seconds(cfg.http_read_timeout);
    http_settings.write_timeout = std::chrono::seconds(cfg.http_write_timeout);
    http_settings.shutdown_timeout = std::chrono::seconds(cfg.shutdown_timeout);
    httpserver::App app(std::move(http_settings));
    // The log goes first so that it times and records everything behind it, preflights too.
    app.Use(httpserver::NewRequestLog());
    app.Use(httpserver::NewCORS(cfg.cors_allowed_origin));
    routes::Guards guards{
        .auth = middleware::NewAuth(cfg.jwt_secret, *database::RDB, common::SystemNow),
        .admin_only = middleware::AdminOnly,
    };
    routes::Register(app, guards, auth_handler, notice_handler, download_handler);
    auto served = app.Listen(":" + cfg.app_port);
    if (!served.ok()) common::Fatal(served.error().message);
    return 0;
}
