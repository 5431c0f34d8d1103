#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

extern char** environ;

namespace redistest {

inline bool Accepting(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

// A redis-server of the test's own on a free loopback port, without persistence, for tests
// that stop, freeze or lock it, which the shared server of the test run must never be.
class PrivateRedis final {
public:
    explicit PrivateRedis(std::string password = "") : password_(std::move(password)) { Start(); }
    ~PrivateRedis() { Stop(); }

    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
    pid_t Pid() const { return pid_; }

    void Start() {
        std::vector<std::string> args = {
            "redis-server", "--port", std::to_string(port_), "--bind",   "127.0.0.1", "--save", "",
            "--appendonly", "no",     "--logfile",           "/dev/null"};
        if (!password_.empty()) {
            args.push_back("--requirepass");
            args.push_back(password_);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ), 0);
        for (int i = 0; i < 250 && !Accepting(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(Accepting(port_)) << "redis-server did not start on " << port_;
    }

    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::kill(pid_, SIGCONT);  // a frozen server only sees the SIGTERM once it runs again
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    std::string password_;
    int port_ = testsupport::FreePort();
    pid_t pid_ = 0;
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
