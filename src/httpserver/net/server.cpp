#include "httpserver/net/server.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>

#include "common/processors.h"
#include "httpserver/net/connection.h"
#include "httpserver/net/loop_choice.h"

namespace httpserver {

namespace {

using asio::ip::tcp;

unsigned loopCount(const Settings& settings) {
    if (settings.io_threads != 0) return settings.io_threads;
    return common::UsableProcessors().count;
}

// Running out of descriptors or memory leaves the connection in the backlog; trying again
// at once would spin, so the listener pauses briefly.
bool isResourceShortage(const asio::error_code& ec) {
    int v = ec.value();
    return ec.category() == asio::error::get_system_category() &&
           (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// A deadline is met at most one sweep late: an eighth of the shorter limit, within 10 ms to 1 s.
std::chrono::milliseconds sweepTick(const Settings& settings) {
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
// Looked at once a second, the free space goes back within two seconds of the burst.
constexpr std::chrono::seconds kTrimTick{1};

void trimAfterLargeReplies(std::atomic<std::int64_t>& freed_at) {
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
    : core_{settings, routes, {}, {}},
      loops_(loopCount(settings)),
      acceptor_(loops_.context(0)),
      retry_timer_(loops_.context(0)),
      trim_timer_(loops_.context(0)) {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        states_.push_back(std::make_unique<LoopState>(loops_.context(i), sweepTick(settings)));
    }
}

Server::~Server() { Stop(); }

common::Status Server::Bind(const tcp::endpoint& endpoint) {
    asio::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    if (ec) {
        asio::error_code ignored;
        acceptor_.close(ignored);
        return common::MakeError(ec.message());
    }
    protocol_ = endpoint.protocol();
    return common::Ok();
}

common::Status Server::Start(const tcp::endpoint& endpoint) {
    RaiseOpenFileLimit();
    if (!acceptor_.is_open()) {
        if (common::Status bound = Bind(endpoint); !bound.ok()) return bound;
    }
    asio::error_code ec;
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        asio::error_code ignored;
        acceptor_.close(ignored);
        return common::MakeError(ec.message());
    }
    accept();
    armTrim();
    loops_.Start();
    return common::Ok();
}

void Server::armTrim() {
    trim_timer_.expires_after(kTrimTick);
    trim_timer_.async_wait([this](const asio::error_code& ec) {
        if (ec) return;
        trimAfterLargeReplies(core_.large_freed_at);
        armTrim();
    });
}

void Server::accept() {
    // Connections go round the loops in turn; the listener itself lives on the first.
    std::size_t loop = next_loop_++ % loops_.size();
    acceptor_.async_accept(loops_.context(loop),
                           [this, loop](const asio::error_code& ec, tcp::socket socket) {
                               onAccept(ec, std::move(socket), loop);
                           });
}

void Server::onAccept(const asio::error_code& ec, tcp::socket socket, std::size_t loop) {
    if (ec == asio::error::operation_aborted) return;
    if (!accepting_) {
        // Taken by the kernel before the stop closed the listener: served like those the stop
        // took from the backlog itself.
        if (!ec) handOver(std::move(socket), loop);
        return;
    }
    if (ec && isResourceShortage(ec)) {
        retry_timer_.expires_after(std::chrono::milliseconds(50));
        retry_timer_.async_wait([this](const asio::error_code& wait_ec) {
            if (!wait_ec && accepting_) accept();
        });
        return;
    }
    if (!ec) handOver(std::move(socket), loop);
    accept();
}

// The connection lives on its own loop from the start: only that loop's thread touches the
// loop's list of connections. It was accepted onto the loop whose turn it was; one that belongs
// on another loop moves there before that loop sees it.
void Server::handOver(tcp::socket socket, std::size_t loop) {
    std::vector<std::size_t> held(states_.size());
    for (std::size_t i = 0; i < states_.size(); ++i) {
        held[i] = states_[i]->held.load(std::memory_order_relaxed);
    }
    std::size_t chosen = ChooseLoop(IncomingCpu(socket.native_handle()), held, loop);
    asio::error_code ec;
    int fd = chosen == loop ? -1 : socket.release(ec);
    if (fd >= 0) {  // moving; had the release failed, the socket would stay where it is
        tcp::socket moved(loops_.context(chosen));
        moved.assign(protocol_, fd, ec);
        if (ec) {
            ::close(fd);
            return;
        }
        socket = std::move(moved);
        loop = chosen;
    }
    states_[loop]->held.fetch_add(1, std::memory_order_relaxed);
    asio::post(loops_.context(loop), [this, loop, s = std::move(socket)]() mutable {
        if (core_.connections.load(std::memory_order_relaxed) >= core_.settings.max_connections) {
            RefuseConnection(*states_[loop], std::move(s));
        } else {
            ServeConnection(core_, *states_[loop], std::move(s));
        }
    });
}

void Server::BeginStop() {
    // The listener closes first, so a connection it took before is already on its way to its
    // loop, and is there before that loop hears of the stop.
    asio::post(loops_.context(0), [this] {
        accepting_ = false;
        // Connections the kernel completed before the stop are taken rather than reset with
        // the listener: their requests may be on the wire already, and are served like any
        // other under way; those that have sent nothing are closed as idle.
        asio::error_code ignored;
        acceptor_.non_blocking(true, ignored);
        for (;;) {
            std::size_t loop = next_loop_++ % loops_.size();
            asio::error_code ec;
            tcp::socket socket = acceptor_.accept(loops_.context(loop), ec);
            if (ec) break;
            handOver(std::move(socket), loop);
        }
        acceptor_.close(ignored);
        retry_timer_.cancel();
        for (std::size_t i = 0; i < loops_.size(); ++i) {
            asio::post(loops_.context(i), [state = states_[i].get()] { StopConnections(*state); });
        }
    });
}

StopProgress Server::Progress() const {
    StopProgress p;
    p.reached_every_loop = true;
    for (const auto& state : states_) {
        p.reached_every_loop =
            p.reached_every_loop && state->stop_seen.load(std::memory_order_acquire);
        p.begun += state->begun.load(std::memory_order_relaxed);
        p.busy += state->busy.load(std::memory_order_relaxed);
    }
    return p;
}

void Server::FinishStop() {
    for (std::size_t i = 0; i < loops_.size(); ++i) {
        asio::post(loops_.context(i), [this, i] {
            CloseConnections(*states_[i]);
            states_[i]->deadlines.Stop();
            if (i == 0) trim_timer_.cancel();
        });
    }
    loops_.Finish();
}

void Server::Stop() {
    loops_.Stop();
    // Every thread is joined: nothing else touches the listener or the sweeps' timers now, and
    // a pending retry can never fire, so the retry timer is left for the destructor.
    for (auto& state : states_) state->deadlines.Stop();
    asio::error_code ignored;
    acceptor_.close(ignored);
}

std::size_t Server::watched() const {
    std::size_t n = 0;
    for (const auto& state : states_) n += state->deadlines.listed();
    return n;
}

}  // namespace httpserver
