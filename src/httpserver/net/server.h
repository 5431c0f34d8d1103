#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"
#include "httpserver/net/loop_group.h"
#include "httpserver/net/loop_state.h"
#include "httpserver/net/settings.h"
#include "httpserver/routing/router.h"

namespace httpserver {

// What every connection reads while it is served.
struct ServerCore {
    const Settings& settings;
    const RouteTable& routes;
    std::atomic<std::size_t> connections{0};
    // When a thread last gave a large buffer back (steady clock ticks); 0: none since the
    // allocator was last trimmed.
    std::atomic<std::int64_t> large_freed_at{0};
};

// How far a graceful stop has come, as its driver sees it.
struct StopProgress {
    bool reached_every_loop = false;
    std::size_t begun = 0;  // requests under way at the stop or begun during it
    std::size_t busy = 0;   // of those, the ones still under way
};

// The listener, the event loops, and the connections on them.
class Server final {
public:
    Server(const Settings& settings, const RouteTable& routes);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens and binds the listener without listening yet; the error is the bare reason.
    common::Status Bind(const asio::ip::tcp::endpoint& endpoint);
    // Listens and starts serving in the background, binding first unless Bind has; the error is
    // the bare reason.
    common::Status Start(const asio::ip::tcp::endpoint& endpoint);
    // Stops at once: requests under way are dropped with their loops.
    void Stop();

    // A graceful stop, driven from a thread that is not a loop's: BeginStop closes the
    // listener and the idle connections and makes every request under way its connection's
    // last; Progress tells when none is left; then FinishStop closes the rest and joins the
    // loops once nothing is queued on them any more.
    void BeginStop();
    StopProgress Progress() const;
    void FinishStop();

    std::uint16_t port() const { return port_; }
    std::size_t connections() const { return core_.connections.load(); }
    // Connections that wait on their peer with a request or a reply under way, or idle under
    // an idle limit.
    std::size_t watched() const;
    LoopGroup& loops() { return loops_; }

private:
    void accept();
    void handOver(asio::ip::tcp::socket socket, std::size_t loop);
    void onAccept(const asio::error_code& ec, asio::ip::tcp::socket socket, std::size_t loop);
    void armTrim();

    ServerCore core_;  // outlives the loops: connections still queued on them point to it
    std::vector<std::unique_ptr<LoopState>> states_;  // one per loop; outlive them too
    LoopGroup loops_;
    asio::ip::tcp::acceptor acceptor_;  // opened by Start, closed by Stop
    asio::steady_timer retry_timer_;
    asio::steady_timer trim_timer_;
    std::size_t next_loop_ = 0;
    std::uint16_t port_ = 0;
    asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // the listener's, for moving a socket
    bool accepting_ = true;                         // on loop 0's thread, like the listener
};

// Lifts the soft limit on open descriptors to the hard one, as servers do: the default 1024
// would refuse keep-alive clients long before the connection limit.
void RaiseOpenFileLimit();

}  // namespace httpserver
