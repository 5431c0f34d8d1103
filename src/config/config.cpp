#include "config/config.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "common/log_escape.h"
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

// A setting's value and, when its text was not used as written, what the warning says of it.
struct Parsed {
    std::int64_t value = 0;
    std::string_view replaced_because;  // empty: used as written
};

// Digits held to `most`, or `fallback` for any other text; says which of the two happened.
Parsed countAtMost(std::string_view text, std::int64_t most, std::int64_t fallback) {
    std::optional<std::int64_t> n = digitsAtMost(text, most + 1);
    if (!n) return {fallback, "is not a whole number"};
    if (*n > most) return {most, "is above the largest value taken"};
    return {*n, {}};
}

// Token lifetimes become a signed 64-bit nanosecond count further on; 2562047 hours is the
// largest whole number of hours that count can hold, so larger settings are held to it.
constexpr std::int64_t kMaxExpiryHours = 2562047;

// An optional sign and decimal digits, nothing else; any other text means 0. Capping while
// reading gives the same result as saturating at the 64-bit limits and then clamping.
Parsed parseExpiryHours(std::string_view text) {
    bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    Parsed hours = countAtMost(text, kMaxExpiryHours, 0);
    if (negative) hours.value = -hours.value;
    return hours;
}

constexpr std::int64_t kDefaultTimeoutSeconds = 60;
constexpr std::int64_t kDefaultShutdownSeconds = 15;
// Keeps now plus the limit inside the steady clock's signed 64-bit nanosecond count.
constexpr std::int64_t kMaxTimeoutSeconds = 1'000'000'000;

// Decimal digits and nothing else; 0 turns a read or write limit off and makes a stop wait for
// nothing. Any other text (a sign, blanks, a unit, a fraction) gives the default: a typo should
// not take the protection away, as reading it as 0 would. Larger values are held to
// kMaxTimeoutSeconds.
Parsed parseTimeoutSeconds(std::string_view text, std::int64_t fallback = kDefaultTimeoutSeconds) {
    return countAtMost(text, kMaxTimeoutSeconds, fallback);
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
Parsed parseMaxConns(std::string_view text) {
    Parsed conns = countAtMost(text, kMaxConns, defaultMaxConns());
    if (conns.value == 0) return {defaultMaxConns(), "would leave no connection"};
    return conns;
}

// More loops than this would be more threads than any machine we run on has processors for,
// taking turns on the same ones.
constexpr std::int64_t kMaxWorkerThreads = 1024;

// Decimal digits and nothing else, held to kMaxWorkerThreads. 0 and any other text leave the
// count unset, so that the server sizes itself from the processors it may use.
Parsed parseWorkerThreads(std::string_view text) { return countAtMost(text, kMaxWorkerThreads, 0); }

// RFC 7518 (3.2): an HS256 key must be at least as long as the hash's output.
constexpr std::size_t kMinSecretBytes = 32;

// Reads the environment into a Config and collects a warning for every setting whose text was
// not used as written, or whose value is legal but plainly harmful.
class Reader final {
public:
    std::string Text(const char* key, const std::string& fallback) { return getEnv(key, fallback); }

    // `parse` turns the text (or `fallback` when the setting is unset) into its value.
    std::int64_t Count(const char* key,
                       const std::string& fallback,
                       Parsed (*parse)(std::string_view)) {
        const char* set = std::getenv(key);
        std::string text = getEnv(key, fallback);
        Parsed p = parse(text);
        // An unset setting's fallback is not the operator's text; it needs no warning.
        if (set != nullptr && *set != '\0' && !p.replaced_because.empty()) {
            warnings_.push_back(std::string(key) + "=\"" + logSafe(text) + "\" " +
                                std::string(p.replaced_because) + "; using " +
                                std::to_string(p.value));
        }
        return p.value;
    }

    // One of `allowed`, compared without case; anything else is `allowed`'s first, with a warning.
    std::string Choice(const char* key, std::initializer_list<std::string_view> allowed) {
        std::string text = getEnv(key, "");
        std::string lowered = text;
        for (char& c : lowered) c = common::LowerAscii(c);
        for (std::string_view a : allowed) {
            if (lowered == a) return lowered;
        }
        std::string fallback(*allowed.begin());
        if (!text.empty()) {
            std::string choices;
            for (std::string_view a : allowed)
                choices.append(choices.empty() ? "" : ", ").append(a);
            warnings_.push_back(std::string(key) + "=\"" + logSafe(text) + "\" is not one of " +
                                choices + "; using " + fallback);
        }
        return fallback;
    }

    void Warn(std::string line) { warnings_.push_back(std::move(line)); }
    std::vector<std::string> TakeWarnings() { return std::move(warnings_); }

private:
    static std::string logSafe(std::string_view text) {
        std::string out;
        common::AppendLogValue(out, text);
        return out;
    }

    std::vector<std::string> warnings_;
};

Parsed parseShutdownSeconds(std::string_view text) {
    return parseTimeoutSeconds(text, kDefaultShutdownSeconds);
}

Parsed parseTimeoutDefault(std::string_view text) { return parseTimeoutSeconds(text); }

// Counts and windows of the login limits: decimal digits, 0 turns a limit off, other text keeps
// the default, as for the timeouts.
template <std::int64_t Config::*Setting>
Parsed parseLoginCount(std::string_view text) {
    return countAtMost(text, kMaxTimeoutSeconds, Config{}.*Setting);
}

void readLoginLimits(Reader& r, Config& c) {
    c.trusted_proxies = r.Text("TRUSTED_PROXIES", "");
    c.login_address_failures =
        r.Count("LOGIN_ADDRESS_FAILURES", "", parseLoginCount<&Config::login_address_failures>);
    c.login_address_window =
        r.Count("LOGIN_ADDRESS_WINDOW", "", parseLoginCount<&Config::login_address_window>);
    c.login_name_failures =
        r.Count("LOGIN_NAME_FAILURES", "", parseLoginCount<&Config::login_name_failures>);
    c.login_name_window =
        r.Count("LOGIN_NAME_WINDOW", "", parseLoginCount<&Config::login_name_window>);
    c.login_known_seconds =
        r.Count("LOGIN_KNOWN_SECONDS", "", parseLoginCount<&Config::login_known_seconds>);
    c.bcrypt_max_wait = r.Count("BCRYPT_MAX_WAIT", "", parseLoginCount<&Config::bcrypt_max_wait>);
}

Settings readEnvironment() {
    Reader r;
    Config c;
    c.app_host = r.Text("APP_HOST", "");
    c.app_port = r.Text("APP_PORT", "8080");
    c.db_host = r.Text("DB_HOST", "localhost");
    c.db_port = r.Text("DB_PORT", "3306");
    c.db_user = r.Text("DB_USER", "root");
    c.db_password = r.Text("DB_PASSWORD", "");
    c.db_name = r.Text("DB_NAME", "quarn");
    c.redis_addr = r.Text("REDIS_ADDR", "localhost:6379");
    c.redis_password = r.Text("REDIS_PASSWORD", "");
    c.jwt_secret = r.Text("JWT_SECRET", "");
    c.jwt_expiry_hours = r.Count("JWT_EXPIRY_HOURS", "24", parseExpiryHours);
    c.admin_username = r.Text("ADMIN_USERNAME", "admin");
    c.admin_password = r.Text("ADMIN_PASSWORD", "");
    c.cors_allowed_origin = r.Text("CORS_ALLOWED_ORIGIN", "https://quarn.example");
    c.http_read_timeout = r.Count("HTTP_READ_TIMEOUT", "60", parseTimeoutDefault);
    c.http_write_timeout = r.Count("HTTP_WRITE_TIMEOUT", "60", parseTimeoutDefault);
    c.db_max_conns = r.Count("DB_MAX_CONNS", "", parseMaxConns);
    c.metrics_addr = r.Text("METRICS_ADDR", "");
    c.shutdown_timeout = r.Count("SHUTDOWN_TIMEOUT", "", parseShutdownSeconds);
    c.redis_sentinels = r.Text("REDIS_SENTINELS", "");
    c.redis_master_name = r.Text("REDIS_MASTER_NAME", "");
    c.redis_sentinel_password = r.Text("REDIS_SENTINEL_PASSWORD", "");
    c.worker_threads = r.Count("WORKER_THREADS", "", parseWorkerThreads);
    c.log_format = r.Choice("LOG_FORMAT", {"text", "json"});
    c.request_log = r.Choice("REQUEST_LOG", {"all", "errors", "off"});
    readLoginLimits(r, c);
    if (c.jwt_expiry_hours <= 0) {
        r.Warn("JWT_EXPIRY_HOURS is " + std::to_string(c.jwt_expiry_hours) +
               ": tokens are issued already expired, and sessions never expire");
    }
    // Only the length: the secret itself never reaches the log.
    if (!c.jwt_secret.empty() && c.jwt_secret.size() < kMinSecretBytes) {
        r.Warn("JWT_SECRET is " + std::to_string(c.jwt_secret.size()) +
               " bytes long; RFC 7518 asks for at least " + std::to_string(kMinSecretBytes) +
               " bytes for HS256");
    }
    return {std::move(c), r.TakeWarnings(), {}};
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

Settings InspectSettings(const std::string& env_file) {
    ApplyEnvFile(env_file);
    Settings read = readEnvironment();
    read.missing = missingRequired(read.config);
    return read;
}

Settings ReadSettings(const std::string& env_file) {
    Settings read = InspectSettings(env_file);
    if (!read.missing.empty())
        common::Fatal("필수 환경 변수가 설정되지 않았습니다: " + read.missing);
    return read;
}

std::string ApiAddress(const Config& c) { return c.app_host + ":" + c.app_port; }

Config ReadConfig(const std::string& env_file) { return ReadSettings(env_file).config; }

std::vector<std::string> Load() {
    Settings read = ReadSettings(".env");
    app_config = std::move(read.config);
    return std::move(read.warnings);
}

const Config& AppConfig() { return app_config; }

}  // namespace config
