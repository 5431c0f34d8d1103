#include <string>

#include "announcement/announcement.h"
#include "auth/user.h"
#include "common/log.h"
#include "config/config.h"
#include "database/connect.h"
#include "database/migration.h"
#include "database/mysql.h"
#include "download/info.h"
#include "httpserver/app.h"
#include "httpserver/cors.h"
#include "httpserver/request_log.h"

// Start-up runs once, in order, on this thread; every object it builds lives until the process
// ends, so nothing is torn down and no signal is handled.
int main() {
    config::Load();
    const config::Config& cfg = config::AppConfig();

    if (auto s = database::ConnectMySQL(); !s.ok()) {
        common::Fatal("MySQL 연결 실패: " + s.error().message);
    }
    common::LogLine("MySQL 연결 성공");

    // A failed migration is not fatal: the server still answers what it can.
    (void)database::Migrate(*database::ProcessDB(),
                            {database::RecordTraits<auth::User>::table,
                             database::RecordTraits<announcement::Announcement>::table,
                             database::RecordTraits<download::Info>::table});

    if (auto s = database::ConnectRedis(); !s.ok()) {
        common::Fatal("Redis 연결 실패: " + s.error().message);
    }
    common::LogLine("Redis 연결 성공");

    httpserver::App app;
    // The log goes first so that it times and records everything behind it, preflights too.
    app.Use(httpserver::NewRequestLog());
    app.Use(httpserver::NewCORS(cfg.CORSAllowedOrigin));
    auto served = app.Listen(":" + cfg.AppPort);
    common::Fatal(served.ok() ? "server stopped" : served.error().message);
}
