#include "httpserver/net/deadlines.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httpserver {
namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;

// A loop with its sweep, run by one thread, and connected loopback pairs on it.
class DeadlinesTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        work.reset();
        io.stop();
        thread.join();
        deadlines.Stop();
    }

    // Connected sockets: first is the one the entry watches, second its peer.
    std::pair<tcp::socket, tcp::socket> pair(int peer_receive_buffer = 0) {
        tcp::socket peer(io);
        peer.open(tcp::v4());
        if (peer_receive_buffer > 0) {
            peer.set_option(asio::socket_base::receive_buffer_size(peer_receive_buffer));
        }
        peer.connect(acceptor.local_endpoint());
        return {acceptor.accept(), std::move(peer)};
    }

    // True when the peer sees the connection shut: readable with nothing to read.
    static bool peerSeesEnd(tcp::socket& peer) {
        pollfd p{peer.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 1) return false;
        char byte;
        return ::recv(peer.native_handle(), &byte, 1, MSG_DONTWAIT) == 0;
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    Deadlines deadlines{io, milliseconds(10)};
    std::thread thread;
};

TEST_F(DeadlinesTest, CutsOnlyWhatWaitsPastItsDeadline) {
    enum class Then { kNothing, kPause, kLeave };
    struct Case {
        const char* name;
        milliseconds limit;
        Then then;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"silent past the limit", milliseconds(100), Then::kNothing, true},
        {"paused: its own side is busy", milliseconds(100), Then::kPause, false},
        {"left: idle again", milliseconds(100), Then::kLeave, false},
        {"no limit", milliseconds(0), Then::kNothing, false},
    };
    std::vector<std::pair<tcp::socket, tcp::socket>> pairs;
    std::vector<std::unique_ptr<Deadlines::Entry>> entries;
    auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        pairs.push_back(pair());
        entries.push_back(std::make_unique<Deadlines::Entry>(pairs.back().first.native_handle()));
        deadlines.Expect(*entries.back(), c.limit, false);
        if (c.then == Then::kPause) deadlines.Pause(*entries.back());
        if (c.then == Then::kLeave) deadlines.Leave(*entries.back());
    }
    // Nothing is cut before its time...
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        if (std::chrono::steady_clock::now() - start < milliseconds(100)) {
            EXPECT_FALSE(peerSeesEnd(pairs[i].second));
        }
    }
    // ...and within a few sweeps after it, exactly what was due.
    std::this_thread::sleep_for(milliseconds(400));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(peerSeesEnd(pairs[i].second), cases[i].cut);
    }
    EXPECT_EQ(deadlines.listed(), 1u);  // the paused one; the cut one left when it was cut
    for (auto& e : entries) deadlines.Leave(*e);
    EXPECT_EQ(deadlines.listed(), 0u);
}

// A peer that reads nothing would keep a FIN queued behind the unsent reply, and the kernel
// would hold both; a reset drops them at the close.
TEST_F(DeadlinesTest, AStalledWriteIsCutWithAReset) {
    auto [socket, peer] = pair(4096);
    socket.non_blocking(true);
    std::string chunk(std::size_t{64} * 1024, 'x');
    asio::error_code ec;
    while (!ec) socket.write_some(asio::buffer(chunk), ec);
    ASSERT_EQ(ec, asio::error::would_block);
    Deadlines::Entry entry(socket.native_handle());
    deadlines.Expect(entry, milliseconds(50), true);
    for (int i = 0; i < 200 && deadlines.listed() != 0; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    ASSERT_EQ(deadlines.listed(), 0u);
    socket.close();  // what the connection does once its write fails
    char buf[65536];
    ssize_t n;
    int reads = 0;
    while ((n = ::recv(peer.native_handle(), buf, sizeof buf, 0)) > 0 && ++reads < 100000) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, ECONNRESET);
}

}  // namespace
}  // namespace httpserver
