#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// The settings that point at the private MariaDB and Redis of the test run (DB_HOST, DB_PORT,
// DB_USER, DB_PASSWORD, DB_NAME, REDIS_ADDR, MYSQL_SOCKET). Fails the test when they are absent.
const std::map<std::string, std::string>& ServicesEnv();

// The project's source folder, for tests that need its scripts.
std::string SourceDir();

// Runs scripts/services with `args`: its standard output without the last line feed, or nullopt
// (and a failed test that shows its error output) when it failed.
std::optional<std::string> RunServices(const std::vector<std::string>& args);

// One member of a test's own (kind: mariadb, redis or sentinel), started by scripts/services in
// a fresh folder with `options` (see scripts/services); killed, and its folder removed, when this
// ends. Start and Stop keep the port, for tests of a restarting server.
class PrivateService final {
public:
    PrivateService(std::string kind, std::vector<std::string> options);
    ~PrivateService();
    PrivateService(const PrivateService&) = delete;
    PrivateService& operator=(const PrivateService&) = delete;

    bool up() const { return up_; }
    std::uint16_t port() const { return port_; }
    // The daemon's pid, from its pid file; 0 when it has none.
    pid_t pid() const;
    const std::filesystem::path& dir() const { return dir_; }
    bool Start();
    // Lets it shut down as it would on SIGTERM (also when frozen).
    void Stop();
    void Kill();

private:
    std::string kind_;
    std::vector<std::string> options_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    bool up_ = false;
};

}  // namespace testsupport
