#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "httpserver/net/settings.h"
#include "httpserver/routing/route_group.h"
#include "httpserver/routing/router.h"

namespace httpserver {

class Server;

// How a graceful stop ended: the requests it waited for that finished, and those cut off.
struct StopOutcome {
    std::size_t finished = 0;
    std::size_t cut_off = 0;
};

namespace detail {
// Holds the table ahead of the RouteGroup base that enters routes into it.
struct AppRoutes {
    RouteTable table;
};
}  // namespace detail

// The HTTP application: the route table, its settings, and the server that serves them.
// Routes are entered before serving starts and never change afterwards.
class App final : private detail::AppRoutes, public RouteGroup {
public:
    explicit App(Settings settings = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    std::size_t HandlerCount() const { return table.HandlerCount(); }
    const Settings& settings() const { return settings_; }

    // The event loops that will serve, one per I/O thread, there from construction on, so that
    // clients of a loop's own can be built for each before serving starts. Loop i's thread
    // runs only once serving starts; until then nothing runs on them but RunOnLoop's tasks.
    std::vector<asio::io_context*> loops();
    // Runs a start-up task on loop i, to its end, on the calling thread, before serving starts
    // (a client of that loop can be used from it). An exception that escapes the task comes
    // back as an error, as does a call once serving has started. Start-up does, in order:
    //   httpserver::App app(settings);
    //   auto loops = app.loops();                    // build each loop's clients on these
    //   if (auto s = app.RunOnLoop(0, EnsureAdminTask(...)); !s.ok()) { ... }
    //   app.Listen(address);
    common::Status RunOnLoop(std::size_t i, asio::awaitable<void> task);

    // Listens on "host:port" (":8080" is every IPv4 interface), prints the banner and serves
    // until SIGTERM or SIGINT (SIGHUP is logged and ignored), then stops gracefully: no new
    // connections, idle ones closed, the requests under way answered with their connection's last
    // reply. Returns once every loop has stopped with nothing left queued on it, or fails to listen
    // ("failed to listen: <reason>"). Requests still under way after settings().shutdown_timeout,
    // or at a second signal, are cut off and the process ends with status 1 instead.
    common::Result<StopOutcome> Listen(std::string_view address);
    // fn runs on Listen's thread once the banner is out and every loop serves.
    void OnServing(std::function<void()> fn) { on_serving_ = std::move(fn); }
    // fn runs on Listen's thread as soon as a graceful stop begins, before anything closes.
    void OnStopBegin(std::function<void()> fn) { on_stop_begin_ = std::move(fn); }

    // Binds the address Listen or Start is then given, before start-up talks to anything, so that
    // an address that cannot be had ends a start at once. Nothing is accepted until serving
    // starts: a client is refused, not kept waiting. The error reads as Start's.
    common::Status Reserve(std::string_view address);

    // Serving in the background, for tests and benchmarks: no banner; port 0 picks a free port.
    // The error reads "failed to listen: <reason>".
    common::Status Start(std::string_view address);
    // The same on an endpoint resolved by the caller, IPv6 too: for a port beside the API's,
    // which words its refusals itself. The error is the bare reason.
    common::Status Start(const asio::ip::tcp::endpoint& where);
    std::uint16_t port() const;
    std::size_t connections() const;  // open right now
    // Waiting on their peer mid-request or mid-reply, or idle under settings().idle_timeout.
    std::size_t watched() const;
    void Stop();
    // The stop Listen makes at a signal, driven from the calling thread, without signals or log
    // lines: for a port that serves beside another and stops after it. Requests still under
    // way after settings().shutdown_timeout are dropped with the loops.
    StopOutcome StopGracefully();

private:
    Settings settings_;
    std::function<void()> on_serving_;
    std::function<void()> on_stop_begin_;
    std::unique_ptr<Server> server_;  // made with the app, so its loops are there at once
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace httpserver
