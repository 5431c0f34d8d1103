#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace config {

// Everything the server is told from outside; filled once at start, read-only afterwards.
struct Config {
    std::string app_port;
    std::string db_host;
    std::string db_port;
    std::string db_user;
    std::string db_password;
    std::string db_name;
    std::string redis_addr;
    std::string redis_password;
    std::string jwt_secret;
    std::int64_t jwt_expiry_hours = 0;
    std::string admin_username;
    std::string admin_password;
    // The one cross-origin origin admitted, as written; the CORS filter normalises it.
    std::string cors_allowed_origin;
    // Seconds a request under way may receive nothing, and a reply may go untaken by its peer,
    // before the connection is closed; 0: no limit.
    std::int64_t http_read_timeout = 60;
    std::int64_t http_write_timeout = 60;
    // MySQL connections of the whole server, however many event loops it runs.
    std::int64_t db_max_conns = 0;
    // host:port of the operators' port (probes and metrics), as written; empty: none.
    std::string metrics_addr;
    // Seconds a graceful stop waits for the requests under way before it cuts them off; 0: no
    // wait at all.
    std::int64_t shutdown_timeout = 15;
    // "host:port,host:port" of the Sentinels that name the Redis primary, as written; empty:
    // redis_addr is the server. Then redis_master_name is required.
    std::string redis_sentinels;
    std::string redis_master_name;
    std::string redis_sentinel_password;
    // Event loops, as the operator fixed them; 0: unset, one per usable processor.
    std::int64_t worker_threads = 0;
    // Proxies whose X-Forwarded-For is believed (addresses and CIDR blocks), as written; empty:
    // none, and the log shows the connecting peer.
    std::string trusted_proxies;
    // Failed logins allowed per client address and per account name (from all addresses), each
    // within its window of seconds; 0 turns that limit off. An address that logged in to an
    // account is remembered for login_known_seconds and is not held by that name's limit.
    std::int64_t login_address_failures = 20;
    std::int64_t login_address_window = 60;
    std::int64_t login_name_failures = 10;
    std::int64_t login_name_window = 900;
    std::int64_t login_known_seconds = std::int64_t{30} * 24 * 3600;
    // Seconds a login may expect to wait for a bcrypt thread before it is turned away; 0: always
    // waits.
    std::int64_t bcrypt_max_wait = 5;
    // The API's listen address: an IPv4 literal, or empty for every interface.
    std::string app_host;
    // "text" (the console lines) or "json" (one object per line).
    std::string log_format = "text";
    // "all", "errors" (failed and slow requests only) or "off".
    std::string request_log = "all";

    bool operator==(const Config&) const = default;
};

// The process-wide settings; empty until Load has run.
const Config& AppConfig();

// The settings as read, and one line for each setting that was not taken as written (its
// fallback or limit was used instead) or whose value is legal but harmful.
struct Settings {
    Config config;
    std::vector<std::string> warnings;
    std::string missing;  // the names of required settings left empty, comma-separated
};

// Applies ./.env, reads the environment into AppConfig and returns the warnings. Ends the
// process (status 1) when JWT_SECRET or ADMIN_PASSWORD is missing. Call once, before any other
// thread exists.
std::vector<std::string> Load();

// Load without touching AppConfig: applies the given environment file, then reads the
// environment. Missing required settings are just as fatal.
Settings ReadSettings(const std::string& env_file);
// ReadSettings that only reports what is missing, for a check of the settings.
Settings InspectSettings(const std::string& env_file);

// "host:port" of the API's port as the server listens on it; an empty host is every interface.
std::string ApiAddress(const Config& c);
Config ReadConfig(const std::string& env_file);

// The variable's value when set and non-empty, otherwise fallback; never trimmed.
std::string getEnv(const std::string& key, const std::string& fallback);

}  // namespace config
