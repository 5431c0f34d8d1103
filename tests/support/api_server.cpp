/*
 * Runs the services a test talks to and the server binary under test, and speaks to them from
 * outside. The Redis and SQL helpers build shell commands and hand back what those print. A test
 * would typically make an empty database, pass its name through ServerEnv to get the server's
 * environment, and construct an ApiServer from that. Call then formats an HTTP request and passes
 * it to Send, which opens a new connection for each request.
 */
#include "support/api_server.h"

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

std::vector<std::string> passwordOption(const std::string& password) {
    if (password.empty()) return {};
    return {"--password", password};
}

// The exit status is dropped, so a failed command shows only in its output. One trailing newline
// is cut, so a single value compares directly; if the pipe can't be opened the result is empty.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Inside single quotes the shell expands nothing, so only a single quote needs care: close,
// escape, reopen. For example, it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

}  // namespace

// server_ is built from password_, so password_ must be declared first in the class.
RedisServer::RedisServer(std::string password)
    : password_(std::move(password)), server_("redis", passwordOption(password_)) {}

// args reaches the shell unquoted so that it can hold several words; callers quote their own
// special characters.
std::string RedisServer::Cli(const std::string& args) const {
    std::string auth = password_.empty() ? "" : " --no-auth-warning -a " + quote(password_);
    return run("redis-cli -p " + std::to_string(port()) + auth + " " + args);
}

void FreshDatabase(const std::string& name) {
    // No database is selected, since this one may not exist yet.
    Sql("", "DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name +
                "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
}

std::string Sql(const std::string& db, const std::string& sql) {
    const auto& env = ServicesEnv();
    std::string socket = env.count("MYSQL_SOCKET") ? env.at("MYSQL_SOCKET") : "";
    // Standard error is merged in, so an SQL error comes back as text in place of rows.
    return run("mariadb --no-defaults -uroot -N -B --socket=" + quote(socket) + " " +
               (db.empty() ? "" : quote(db)) + " -e " + quote(sql) + " 2>&1");
}

Env ServerEnv(const std::string& db, const std::string& redis_addr, std::uint16_t port) {
    const auto& svc = ServicesEnv();
    auto get = [&svc](const char* k) { return svc.count(k) ? svc.at(k) : std::string(); };
    return Env{
        {"APP_PORT", std::to_string(port)},
        {"DB_HOST", get("DB_HOST")},
        {"DB_PORT", get("DB_PORT")},
        {"DB_USER", get("DB_USER")},
        {"DB_PASSWORD", get("DB_PASSWORD")},
        {"DB_NAME", db},
        {"REDIS_ADDR", redis_addr},
        {"JWT_SECRET", std::string(kTestSecret)},
        {"ADMIN_PASSWORD", std::string(kTestAdminPassword)},
        {"TZ", "UTC"},
    };
}

ApiServer::ApiServer(Env env, std::chrono::milliseconds start_limit) {
    port_ = static_cast<std::uint16_t>(std::stoi(env.at("APP_PORT")));
    process_ = std::make_unique<Process>(std::vector<std::string>{QUARN_BINARY}, env);
    listening_ = WaitForPort(port_, start_limit, process_.get());
    // The banner follows the listener by a moment; tests read it, so wait for it too.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Skipped if the port never opened; running out of time here leaves listening_ true.
    while (listening_ && process_->Stdout().find("http://127.0.0.1:") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<RawReply> ApiServer::Send(std::string_view raw, bool head_request) {
    RawClient client(port_, 10000);
    if (!client.connected() || !client.Send(raw)) return std::nullopt;
    return client.ReadReply(head_request);
}

std::optional<RawReply> ApiServer::Call(std::string_view method,
                                        std::string_view path,
                                        std::string_view json_body,
                                        std::string_view token) {
    std::string req;
    req.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: localhost\r\n");
    if (!token.empty()) req.append("Authorization: Bearer ").append(token).append("\r\n");
    // A POST, PUT or PATCH without a body still states Content-Length: 0.
    if (!json_body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        req.append("Content-Type: application/json\r\n");
        req.append("Content-Length: ").append(std::to_string(json_body.size())).append("\r\n");
    }
    req.append("\r\n").append(json_body);
    // A HEAD reply has no body even when it states a length, so the reader must be told.
    return Send(req, method == "HEAD");
}

}  // namespace testsupport
