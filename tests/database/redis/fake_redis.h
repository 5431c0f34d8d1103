#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/resp_command.h"

namespace redistest {

using Command = testsupport::RespCommand;
using testsupport::TakeCommand;

// What the fake server does with one command.
struct Answer {
    std::string bytes;         // written back as they stand
    bool close_after = false;  // then hang up
    bool silent = false;       // write nothing, keep the connection open
    bool trickle = false;      // one byte per write, so the client sees every split
    bool deaf_after = false;   // then stop reading, so the client's writes back up
};

// A server on a loopback port whose every answer the test decides. It records the commands
// each connection sent, in order.
class FakeRedis final {
public:
    // The handler sees each command and the index of the connection (0 for the first).
    using Handler = std::function<Answer(const Command&, int conn)>;

    explicit FakeRedis(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), len);
        ::listen(listen_fd_, 64);
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~FakeRedis() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : sessions_) t.join();
        ::close(listen_fd_);
    }

    std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<Command> Commands(int conn) const {
        std::lock_guard lock(mu_);
        return conn < static_cast<int>(log_.size()) ? log_[conn] : std::vector<Command>{};
    }
    int Connections() const {
        std::lock_guard lock(mu_);
        return static_cast<int>(log_.size());
    }
    // How many times `word` was sent, over all connections.
    int Count(std::string_view word) const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const auto& conn : log_) {
            for (const auto& cmd : conn) n += !cmd.empty() && cmd[0] == word;
        }
        return n;
    }

private:
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 20) > 0;
    }

    void acceptLoop() {
        while (!stop_) {
            if (!readable(listen_fd_)) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            int index;
            {
                std::lock_guard lock(mu_);
                index = static_cast<int>(log_.size());
                log_.emplace_back();
            }
            sessions_.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }

    static void send(int fd, const Answer& answer) {
        if (!answer.trickle) {
            ::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
            return;
        }
        for (char c : answer.bytes) {
            ::send(fd, &c, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void serve(int fd, int index) {
        std::string in;
        bool open = true;
        while (open && !stop_) {
            if (!readable(fd)) continue;
            char chunk[4096];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            in.append(chunk, static_cast<std::size_t>(n));
            bool bad = false;
            while (auto cmd = TakeCommand(in, bad)) {
                {
                    std::lock_guard lock(mu_);
                    log_[index].push_back(*cmd);
                }
                Answer answer = handler_(*cmd, index);
                if (!answer.silent) send(fd, answer);
                if (answer.close_after) {
                    open = false;
                    break;
                }
                if (answer.deaf_after) {
                    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            if (bad) break;
        }
        ::close(fd);
    }

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> sessions_;  // touched by the acceptor thread, then the destructor
    mutable std::mutex mu_;
    std::vector<std::vector<Command>> log_;
};

// How a server of the kind the client was written for greets: protocol 3 is known, maintenance
// notifications and CLIENT SETINFO are not (the installed server is of that age).
inline std::optional<Answer> GreetLikeOldServer(const Command& cmd) {
    if (cmd.empty()) return std::nullopt;
    if (cmd[0] == "hello") return Answer{"%1\r\n$6\r\nserver\r\n$4\r\nfake\r\n"};
    if (cmd[0] == "client") return Answer{"-ERR unknown subcommand '" + cmd[1] + "'\r\n"};
    return std::nullopt;
}

}  // namespace redistest
