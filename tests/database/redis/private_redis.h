#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/services.h"

namespace redistest {

// A redis-server of the test's own on a free loopback port, without persistence, for tests
// that stop, freeze or lock it, which the shared server of the test run must never be. Start
// after Stop comes back on the same port.
class PrivateRedis final {
public:
    explicit PrivateRedis(std::string password = "")
        : server_("redis",
                  password.empty() ? std::vector<std::string>{}
                                   : std::vector<std::string>{"--password", password}) {
        EXPECT_TRUE(server_.up()) << "redis-server did not start";
    }

    std::string Addr() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    pid_t Pid() const { return server_.pid(); }

    void Start() { ASSERT_TRUE(server_.Start()) << "redis-server did not start again"; }
    void Stop() { server_.Stop(); }

private:
    testsupport::PrivateService server_;
};

// Keeps a server's process stopped while it lives: its sockets stay open and its kernel still
// accepts connections, but nothing is answered. However a test ends, the server runs again.
class Frozen final {
public:
    // A server that never started has no pid: 0 would stop the whole process group.
    explicit Frozen(const PrivateRedis& server) : pid_(server.Pid()) {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    ~Frozen() { Thaw(); }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;

    void Thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = 0;
    }

private:
    pid_t pid_;
};

}  // namespace redistest
