#include "config/config.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/log.h"
#include "common/processors.h"
#include "config/envfile.h"

namespace config {
namespace {

Config app_config;

// Decimal digits and nothing else, held to `most` while reading, so that no count overflows;
// empty text or any other character is no count.
std::optional<std::int64_t> digitsAtMost(std::string_view text, std::int64_t most) {
    if (text.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = std::min(n * 10 + (c - '0'), most);
    }
    return n;
}

// Token lifetimes become a signed 64-bit nanosecond count further on; 2562047 hours is the
// largest whole number of hours that count can hold, so larger settings are held to it.
constexpr std::int64_t kMaxExpiryHours = 2562047;

// An optional sign and decimal digits, nothing else; any other text means 0. Capping while
// reading gives the same result as saturating at the 64-bit limits and then clamping.
std::int64_t parseExpiryHours(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    std::int64_t hours = digitsAtMost(text, kMaxExpiryHours).value_or(0);
    return negative ? -hours : hours;
}

constexpr std::int64_t kDefaultTimeoutSeconds = 60;
constexpr std::int64_t kDefaultShutdownSeconds = 15;
// Keeps now plus the limit inside the steady clock's signed 64-bit nanosecond count.
constexpr std::int64_t kMaxTimeoutSeconds = 1'000'000'000;

// Decimal digits and nothing else; 0 turns a read or write limit off and makes a stop wait for
// nothing. Any other text (a sign, blanks, a unit, a fraction) gives the default without a message:
// a typo should not take the protection away, as reading it as 0 would. Larger values are held to
// kMaxTimeoutSeconds.
std::int64_t parseTimeoutSeconds(std::string_view text,
                                 std::int64_t fallback = kDefaultTimeoutSeconds) {
    return digitsAtMost(text, kMaxTimeoutSeconds).value_or(fallback);
}

// A statement's connection is tied up for the whole turn of request and reply, several times the
// server's own work on it, so each processor's loop needs many in flight to stay busy: measured on
// two processors at 256 clients, 8 connections served the download information at 41k requests/s,
// 32 at 59k and 64 at 78k (then our processors were the limit), with less database CPU per request
// as connections grew. The bound stays under MariaDB's default max_connections (151) with room for
// other clients; connections open only as the load needs them.
constexpr std::int64_t kConnsPerProcessor = 32;
constexpr std::int64_t kDefaultConnsCeiling = 128;

std::int64_t defaultMaxConns() {
    return std::min(
        kConnsPerProcessor * static_cast<std::int64_t>(common::UsableProcessors().count),
        kDefaultConnsCeiling);
}

// MariaDB's own ceiling on max_connections; more could never be open at once.
constexpr std::int64_t kMaxConns = 100'000;

// Decimal digits and nothing else, as for the timeouts; 0 would leave the server without any
// connection, so it keeps the default like any other text that is not a count.
std::int64_t parseMaxConns(std::string_view text) {
    std::optional<std::int64_t> conns = digitsAtMost(text, kMaxConns);
    return conns && *conns > 0 ? *conns : defaultMaxConns();
}

// More loops than this would be more threads than any machine we run on has processors for,
// taking turns on the same ones.
constexpr std::int64_t kMaxWorkerThreads = 1024;

// Decimal digits and nothing else, held to kMaxWorkerThreads. 0 and any other text leave the
// count unset, so that the server sizes itself from the processors it may use.
std::int64_t parseWorkerThreads(std::string_view text) {
    return digitsAtMost(text, kMaxWorkerThreads).value_or(0);
}

// Counts and windows of the login limits: decimal digits, 0 turns a limit off, other text keeps
// the default, as for the timeouts.
std::int64_t parseCount(const char* key, std::int64_t fallback) {
    return digitsAtMost(getEnv(key, ""), kMaxTimeoutSeconds).value_or(fallback);
}

void readLoginLimits(Config& c) {
    const Config defaults;
    c.trusted_proxies = getEnv("TRUSTED_PROXIES", "");
    c.login_address_failures =
        parseCount("LOGIN_ADDRESS_FAILURES", defaults.login_address_failures);
    c.login_address_window = parseCount("LOGIN_ADDRESS_WINDOW", defaults.login_address_window);
    c.login_name_failures = parseCount("LOGIN_NAME_FAILURES", defaults.login_name_failures);
    c.login_name_window = parseCount("LOGIN_NAME_WINDOW", defaults.login_name_window);
    c.login_known_seconds = parseCount("LOGIN_KNOWN_SECONDS", defaults.login_known_seconds);
    c.bcrypt_max_wait = parseCount("BCRYPT_MAX_WAIT", defaults.bcrypt_max_wait);
}

Config readEnvironment() {
    Config c;
    c.app_port = getEnv("APP_PORT", "8080");
    c.db_host = getEnv("DB_HOST", "localhost");
    c.db_port = getEnv("DB_PORT", "3306");
    c.db_user = getEnv("DB_USER", "root");
    c.db_password = getEnv("DB_PASSWORD", "");
    c.db_name = getEnv("DB_NAME", "quarn");
    c.redis_addr = getEnv("REDIS_ADDR", "localhost:6379");
    c.redis_password = getEnv("REDIS_PASSWORD", "");
    c.jwt_secret = getEnv("JWT_SECRET", "");
    c.jwt_expiry_hours = parseExpiryHours(getEnv("JWT_EXPIRY_HOURS", "24"));
    c.admin_username = getEnv("ADMIN_USERNAME", "admin");
    c.admin_password = getEnv("ADMIN_PASSWORD", "");
    c.cors_allowed_origin = getEnv("CORS_ALLOWED_ORIGIN", "https://quarn.example");
    c.http_read_timeout = parseTimeoutSeconds(getEnv("HTTP_READ_TIMEOUT", "60"));
    c.http_write_timeout = parseTimeoutSeconds(getEnv("HTTP_WRITE_TIMEOUT", "60"));
    c.db_max_conns = parseMaxConns(getEnv("DB_MAX_CONNS", ""));
    c.metrics_addr = getEnv("METRICS_ADDR", "");
    c.shutdown_timeout =
        parseTimeoutSeconds(getEnv("SHUTDOWN_TIMEOUT", ""), kDefaultShutdownSeconds);
    c.redis_sentinels = getEnv("REDIS_SENTINELS", "");
    c.redis_master_name = getEnv("REDIS_MASTER_NAME", "");
    c.redis_sentinel_password = getEnv("REDIS_SENTINEL_PASSWORD", "");
    c.worker_threads = parseWorkerThreads(getEnv("WORKER_THREADS", ""));
    readLoginLimits(c);
    return c;
}

// Names only: the values are secrets and never reach the log.
std::string missingRequired(const Config& c) {
    std::string missing;
    if (c.jwt_secret.empty()) missing = "JWT_SECRET";
    if (c.admin_password.empty())
        missing += missing.empty() ? "ADMIN_PASSWORD" : ", ADMIN_PASSWORD";
    // Sentinels know many primaries; without a name there is no telling which one is ours.
    if (!c.redis_sentinels.empty() && c.redis_master_name.empty()) {
        missing += missing.empty() ? "REDIS_MASTER_NAME" : ", REDIS_MASTER_NAME";
    }
    return missing;
}

}  // namespace

std::string getEnv(const std::string& key, const std::string& fallback) {
    const char* value = std::getenv(key.c_str());
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

Config ReadConfig(const std::string& env_file) {
    ApplyEnvFile(env_file);
    Config c = readEnvironment();
    if (std::string missing = missingRequired(c); !missing.empty()) {
        common::Fatal("필수 환경 변수가 설정되지 않았습니다: " + missing);
    }
    return c;
}

void Load() { app_config = ReadConfig(".env"); }

const Config& AppConfig() { return app_config; }

}  // namespace config
