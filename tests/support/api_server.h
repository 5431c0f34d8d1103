#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/raw_client.h"
#include "support/services.h"

namespace testsupport {

using httpserver::testing::RawClient;
using httpserver::testing::RawReply;

// A redis-server of the test binary's own, so that flushing it never touches another binary's
// sessions. Stop (SIGKILL) and Start keep the port, for tests of a restarting server.
class RedisServer final {
public:
    explicit RedisServer(std::string password = "");
    std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }
    std::uint16_t port() const { return server_.port(); }
    void Start() { server_.Start(); }
    void Stop() { server_.Kill(); }
    // Runs redis-cli with the arguments and returns its output without the last line feed.
    std::string Cli(const std::string& args) const;

private:
    std::string password_;
    PrivateService server_;
};

// Drops and creates the database `name` (utf8mb4) on the test MariaDB.
void FreshDatabase(const std::string& name);
// Runs SQL in database `db` through the mariadb client; returns its tab-separated output.
std::string Sql(const std::string& db, const std::string& sql);

// The environment that points the server binary at the test MariaDB database `db` and `redis`,
// on `port`, with a fixed secret and administrator.
Env ServerEnv(const std::string& db, const std::string& redis_addr, std::uint16_t port);
inline constexpr std::string_view kTestSecret = "test-secret-0123456789-0123456789";
inline constexpr std::string_view kTestAdminPassword = "admin-password";

// The real quarn-api binary, started with `env` and waited for until it listens.
class ApiServer final {
public:
    explicit ApiServer(Env env, std::chrono::milliseconds start_limit = std::chrono::seconds(30));
    bool listening() const { return listening_; }
    std::uint16_t port() const { return port_; }
    Process& process() { return *process_; }

    // One request on a fresh connection; the reply, or nullopt when none came.
    std::optional<RawReply> Send(std::string_view raw, bool head_request = false);
    // A request with an optional bearer token and JSON body.
    std::optional<RawReply> Call(std::string_view method,
                                 std::string_view path,
                                 std::string_view json_body = {},
                                 std::string_view token = {});

private:
    std::uint16_t port_ = 0;
    bool listening_ = false;
    std::unique_ptr<Process> process_;
};

}  // namespace testsupport
