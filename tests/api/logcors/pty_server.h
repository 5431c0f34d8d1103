#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace testsupport {

// The server binary with a pseudo-terminal as its standard input, output and error, so that
// it sees an interactive terminal. Output processing is off: a line feed arrives unchanged.
class PtyServer final {
public:
    explicit PtyServer(const Env& env) {
        std::vector<std::string> text = {
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
        for (const auto& [k, v] : env) text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string binary = QUARN_BINARY;
        char* argv[] = {binary.data(), nullptr};
        char folder[] = "/tmp/quarn-pty-XXXXXX";
        dir_ = ::mkdtemp(folder);
        termios raw{};
        ::cfmakeraw(&raw);
        pid_ = ::forkpty(&master_, nullptr, &raw, nullptr);
        if (pid_ == 0) {
            // An empty working folder, so that no stray .env is read.
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
    }
    ~PtyServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (master_ >= 0) ::close(master_);
        ::rmdir(dir_.c_str());
    }
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    bool started() const { return pid_ > 0; }

    // Everything written so far, read until a line that holds `needle` is complete or the
    // limit passes; the terminal is read throughout, so the server never blocks on it.
    const std::string& ReadUntilLine(std::string_view needle, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!hasLine(needle) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            output_.append(buf, static_cast<std::size_t>(n));
        }
        return output_;
    }

private:
    bool hasLine(std::string_view needle) const {
        std::size_t at = output_.find(needle);
        return at != std::string::npos && output_.find('\n', at) != std::string::npos;
    }

    std::string dir_;
    pid_t pid_ = -1;
    int master_ = -1;
    std::string output_;
};

}  // namespace testsupport
