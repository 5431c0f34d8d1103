#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "httpserver/net/deadlines.h"
#include "httpserver/net/loop_group.h"
#include "httpserver/net/settings.h"
#include "httpserver/protocol/http_date.h"
#include "httpserver/routing/router.h"

namespace httpserver {

// What every connection reads while it is served.
struct ServerCore {
    const Settings& settings;
    const RouteTable& routes;
    DateCache date;
    std::atomic<std::size_t> connections{0};
    // When a thread last gave a large buffer back (steady clock ticks); 0: none since the
    // allocator was last trimmed.
    std::atomic<std::int64_t> large_freed_at{0};
};

// The listener, the event loops, and the connections on them.
class Server final {
public:
    Server(const Settings& settings, const RouteTable& routes);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens an IPv4 listener and starts serving in the background.
    common::Status Start(std::string_view host, std::uint16_t port);
    void Stop();
    void Wait();  // until Stop
    std::uint16_t port() const { return port_; }
    std::size_t connections() const { return core_.connections.load(); }
    // Connections that wait on their peer with a request or a reply under way.
    std::size_t watched() const;
    std::size_t threads() const { return loops_.threads(); }
    LoopGroup& loops() { return loops_; }

private:
    void Accept();
    void OnAccept(const asio::error_code& ec, asio::ip::tcp::socket socket, std::size_t loop);

    ServerCore core_;  // outlives the loops: connections still queued on them point to it
    std::vector<std::unique_ptr<Deadlines>> deadlines_;  // one per loop; outlive them too
    LoopGroup loops_;
    asio::ip::tcp::acceptor acceptor_;  // opened by Start, closed by Stop
    asio::steady_timer retry_timer_;
    std::size_t next_loop_ = 0;
    std::uint16_t port_ = 0;

    std::mutex mu_;
    std::condition_variable stopped_cv_;
    bool stopped_ = false;
};

// Lifts the soft limit on open descriptors to the hard one, as servers do: the default 1024
// would refuse keep-alive clients long before the connection limit.
void RaiseOpenFileLimit();

}  // namespace httpserver
