#include "common/readable_wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace common {
namespace {

using asio::ip::tcp;

// One server side of a ping-pong: read everything there is, answer one byte, wait again.
// It reads until the kernel has no more, so it may wait either way: saying so, or re-arming.
struct Echo {
    Echo(tcp::socket s, bool say) : socket(std::move(s)), say_drained(say) {}
    tcp::socket socket;
    bool say_drained;
    bool drained = false;  // nothing read yet: the socket's first wait cannot promise it
    std::atomic<long> bytes{0};
};

void waitAndAnswer(Echo& e) {
    AsyncWaitReadable(e.socket, e.say_drained && e.drained, [&e](const asio::error_code& ec) {
        if (ec) return;
        char buf[256];
        for (;;) {
            asio::error_code read_ec;
            std::size_t n = e.socket.read_some(asio::buffer(buf), read_ec);
            if (read_ec == asio::error::would_block) break;
            if (read_ec) return;
            e.bytes += static_cast<long>(n);
        }
        e.drained = true;
        asio::error_code write_ec;
        e.socket.write_some(asio::buffer("a", 1), write_ec);
        // What a request costs between its last read and the next wait: the window in which
        // the client's next byte lands.
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        while (std::chrono::steady_clock::now() < until) {
        }
        waitAndAnswer(e);
    });
}

// The lost wake-up happens when the client's next byte lands between the server's last empty
// read and its next wait while another thread of the loop sits in epoll_wait; so several
// threads run one loop and several clients answer each reply at once, many thousands of times.
// A wait that sleeps through the byte leaves its client without an answer. Both ways of
// waiting: the one that re-arms, and the one that relies on the reader having drained.
class WaitReadable : public ::testing::TestWithParam<bool> {};

TEST_P(WaitReadable, WakesForInputThatArrivedJustBeforeTheWait) {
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
        servers.push_back(std::make_unique<Echo>(std::move(accepted), GetParam()));
    }
    for (auto& e : servers) waitAndAnswer(*e);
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

INSTANTIATE_TEST_SUITE_P(DrainedOrNot, WaitReadable, ::testing::Bool());

struct Pair {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::socket client{io};
    tcp::socket server{io};
    std::optional<asio::error_code> result;
    Pair() {
        client.connect(acceptor.local_endpoint());
        server = acceptor.accept();
        server.non_blocking(true);
    }
    void Start(bool drained) {
        result.reset();
        AsyncWaitReadable(server, drained, [this](const asio::error_code& ec) { result = ec; });
    }
    // Runs the loop until the wait has ended or for a while; nullopt while it still waits.
    std::optional<asio::error_code> Ended(std::chrono::milliseconds limit) {
        io.restart();
        auto until = std::chrono::steady_clock::now() + limit;
        while (!result && std::chrono::steady_clock::now() < until) {
            io.run_for(std::chrono::milliseconds(10));
        }
        return result;
    }
};

// Input that came before the first wait, and input a reader left in the socket, are found
// without a new edge; a drained socket waits for more; a closed socket ends the wait.
TEST(WaitReadableOnce, FindsInputAlreadyThereAndEndsOnClose) {
    using std::chrono::milliseconds;
    Pair p;
    asio::write(p.client, asio::buffer("0123456789", 10));
    std::this_thread::sleep_for(milliseconds(20));
    {
        auto busy = asio::make_work_guard(p.io);
        p.io.poll();  // the loop takes the edge while nothing waits
    }
    p.Start(true);
    EXPECT_EQ(p.Ended(milliseconds(1000)), asio::error_code()) << "input before the first wait";
    char part[4];
    ASSERT_EQ(p.server.read_some(asio::buffer(part)), sizeof part);
    p.Start(false);
    EXPECT_EQ(p.Ended(milliseconds(1000)), asio::error_code()) << "input left by a partial read";
    char rest[16];
    ASSERT_EQ(p.server.read_some(asio::buffer(rest)), 6U);
    p.Start(true);
    EXPECT_EQ(p.Ended(milliseconds(200)), std::nullopt) << "woke with nothing to read";
    asio::write(p.client, asio::buffer("x", 1));
    EXPECT_EQ(p.Ended(milliseconds(1000)), asio::error_code()) << "slept through new input";
    ASSERT_EQ(p.server.read_some(asio::buffer(rest)), 1U);
    p.Start(true);
    EXPECT_EQ(p.Ended(milliseconds(50)), std::nullopt);
    p.server.close();
    EXPECT_EQ(p.Ended(milliseconds(1000)), asio::error_code(asio::error::operation_aborted));
}

}  // namespace
}  // namespace common
