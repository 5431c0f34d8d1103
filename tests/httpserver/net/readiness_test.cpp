#include "httpserver/net/readiness.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace httpserver {
namespace {

using asio::ip::tcp;

// One server side of a ping-pong: read everything there is, answer one byte, wait again.
struct Echo {
    explicit Echo(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    std::atomic<long> bytes{0};
};

void WaitAndAnswer(Echo& e) {
    AsyncWaitReadable(e.socket, [&e](const asio::error_code& ec) {
        if (ec) return;
        char buf[256];
        for (;;) {
            asio::error_code read_ec;
            std::size_t n = e.socket.read_some(asio::buffer(buf), read_ec);
            if (read_ec == asio::error::would_block) break;
            if (read_ec) return;
            e.bytes += static_cast<long>(n);
        }
        asio::error_code write_ec;
        e.socket.write_some(asio::buffer("a", 1), write_ec);
        // What a request costs between its last read and the next wait: the window in which
        // the client's next byte lands.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < until) {
        }
        WaitAndAnswer(e);
    });
}

// The lost wake-up happens when the client's next byte lands between the server's last empty
// read and its next wait while another thread of the loop sits in epoll_wait; so several
// threads run one loop and several clients answer each reply at once, many thousands of times.
// A wait that sleeps through the byte leaves its client without an answer.
TEST(WaitReadable, WakesForInputThatArrivedJustBeforeTheWait) {
    constexpr int kClients = 6;
    constexpr int kRounds = 1000;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::vector<std::unique_ptr<Echo>> servers;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(io);
        clients.back().connect(acceptor.local_endpoint());
        tcp::socket accepted = acceptor.accept();
        accepted.non_blocking(true);
        servers.push_back(std::make_unique<Echo>(std::move(accepted)));
    }
    for (auto& e : servers) WaitAndAnswer(*e);
    std::vector<std::thread> loop_threads;
    loop_threads.reserve(4);
    for (int i = 0; i < 4; ++i) loop_threads.emplace_back([&io] { io.run(); });

    std::atomic<int> stuck{-1};
    std::vector<std::thread> client_threads;
    client_threads.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        client_threads.emplace_back([&, i] {
            int fd = clients[i].native_handle();
            for (int round = 0; round < kRounds && stuck < 0; ++round) {
                char byte = 'x';
                if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 2000) != 1 || ::recv(fd, &byte, 1, 0) != 1) {
                    stuck = round;
                    return;
                }
            }
        });
    }
    for (auto& t : client_threads) t.join();
    EXPECT_EQ(stuck.load(), -1) << "a wait slept through its input";
    long total = 0;
    for (auto& e : servers) total += e->bytes;
    if (stuck < 0) {
        EXPECT_EQ(total, long{kClients} * kRounds);
    }
    for (auto& c : clients) c.close();
    work.reset();
    io.stop();
    for (auto& t : loop_threads) t.join();
}

}  // namespace
}  // namespace httpserver
