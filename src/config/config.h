#pragma once

#include <cstdint>
#include <string>

namespace config {

// Everything the server is told from outside; filled once at start, read-only afterwards.
struct Config {
    std::string AppPort;
    std::string DBHost;
    std::string DBPort;
    std::string DBUser;
    std::string DBPassword;
    std::string DBName;
    std::string RedisAddr;
    std::string RedisPassword;
    std::string JWTSecret;
    std::int64_t JWTExpiryHours = 0;
    std::string AdminUsername;
    std::string AdminPassword;
    // The one cross-origin origin admitted, as written; the CORS filter normalises it.
    std::string CORSAllowedOrigin;

    bool operator==(const Config&) const = default;
};

// The process-wide settings; empty until Load has run.
const Config& AppConfig();

// Applies ./.env, reads the environment into AppConfig. Ends the process (status 1) when
// JWT_SECRET or ADMIN_PASSWORD is missing. Call once, before any other thread exists.
void Load();

// Load without touching AppConfig: applies the given environment file, then reads the
// environment. Missing required settings are just as fatal.
Config ReadConfig(const std::string& env_file);

// The variable's value when set and non-empty, otherwise fallback; never trimmed.
std::string getEnv(const std::string& key, const std::string& fallback);

}  // namespace config
