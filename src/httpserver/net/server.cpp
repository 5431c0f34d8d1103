#include "httpserver/net/server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/ip/address_v4.hpp>
#include <thread>

#include "httpserver/net/connection.h"

namespace httpserver {

namespace {

using asio::ip::tcp;

unsigned LoopCount(const Settings& settings) {
    if (settings.io_threads != 0) return settings.io_threads;
    unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : cores;
}

// Running out of descriptors or memory leaves the connection in the backlog; trying again
// at once would spin, so the listener pauses briefly.
bool IsResourceShortage(const asio::error_code& ec) {
    int v = ec.value();
    return ec.category() == asio::error::get_system_category() &&
           (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// A deadline is met at most one sweep late: an eighth of the shorter limit, within 10 ms to 1 s.
std::chrono::milliseconds SweepTick(const Settings& settings) {
    using std::chrono::milliseconds;
    milliseconds shortest = std::max(settings.read_timeout, settings.write_timeout);
    for (milliseconds limit : {settings.read_timeout, settings.write_timeout}) {
        if (limit > milliseconds::zero()) shortest = std::min(shortest, limit);
    }
    return std::clamp(shortest / 8, milliseconds(10), milliseconds(1000));
}

// The allocator keeps what threads free for reuse, and after large replies to many peers that
// can be most of the process. Once no large buffer has been freed for a second, the burst is
// over and the free space goes back to the system; during a burst it is left to be reused.
void TrimAfterLargeReplies(std::atomic<std::int64_t>& freed_at) {
    std::int64_t at = freed_at.load(std::memory_order_relaxed);
    if (at == 0) return;
    auto quiet = std::chrono::steady_clock::now().time_since_epoch() -
                 std::chrono::steady_clock::duration(at);
    if (quiet < std::chrono::seconds(1)) return;
    if (freed_at.compare_exchange_strong(at, 0, std::memory_order_relaxed)) malloc_trim(0);
}

}  // namespace

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

Server::Server(const Settings& settings, const RouteTable& routes)
    : core_{settings, routes, {}, {}, {}},
      loops_(LoopCount(settings),
             settings.max_threads,
             settings.stall_tick,
             [this] {
                 core_.date.Refresh(std::time(nullptr));
                 TrimAfterLargeReplies(core_.large_freed_at);
             }),
      acceptor_(loops_.context(0)),
      retry_timer_(loops_.context(0)) {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        deadlines_.push_back(std::make_unique<Deadlines>(loops_.context(i), SweepTick(settings)));
    }
}

Server::~Server() { Stop(); }

common::Status Server::Start(std::string_view host, std::uint16_t port) {
    RaiseOpenFileLimit();
    asio::error_code ec;
    asio::ip::address_v4 address = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return common::MakeError("failed to listen: " + ec.message());
    tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    if (ec) {
        asio::error_code ignored;
        acceptor_.close(ignored);
        return common::MakeError("failed to listen: " + ec.message());
    }
    Accept();
    loops_.Start();
    return common::Ok();
}

void Server::Accept() {
    // Connections go round the loops in turn; the listener itself lives on the first.
    std::size_t loop = next_loop_++ % loops_.size();
    acceptor_.async_accept(loops_.context(loop),
                           [this, loop](const asio::error_code& ec, tcp::socket socket) {
                               OnAccept(ec, std::move(socket), loop);
                           });
}

void Server::OnAccept(const asio::error_code& ec, tcp::socket socket, std::size_t loop) {
    if (ec == asio::error::operation_aborted) return;
    if (ec && IsResourceShortage(ec)) {
        retry_timer_.expires_after(std::chrono::milliseconds(50));
        retry_timer_.async_wait([this](const asio::error_code& wait_ec) {
            if (!wait_ec) Accept();
        });
        return;
    }
    if (!ec) {
        if (core_.connections.load(std::memory_order_relaxed) >= core_.settings.max_connections) {
            RefuseConnection(core_, std::move(socket));
        } else {
            ServeConnection(core_, *deadlines_[loop], std::move(socket));
        }
    }
    Accept();
}

void Server::Stop() {
    loops_.Stop();
    // Every thread is joined: nothing else touches the listener or the sweeps' timers now, and
    // a pending retry can never fire, so the retry timer is left for the destructor.
    for (auto& d : deadlines_) d->Stop();
    asio::error_code ignored;
    acceptor_.close(ignored);
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    stopped_cv_.notify_all();
}

std::size_t Server::watched() const {
    std::size_t n = 0;
    for (const auto& d : deadlines_) n += d->listed();
    return n;
}

void Server::Wait() {
    std::unique_lock lock(mu_);
    stopped_cv_.wait(lock, [&] { return stopped_; });
}

}  // namespace httpserver
