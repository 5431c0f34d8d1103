#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "httpserver/net/settings.h"
#include "httpserver/routing/route_group.h"
#include "httpserver/routing/router.h"

namespace httpserver {

class Server;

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
    // clients of a loop's own can be built for each before serving starts. Loop i's threads
    // run only once serving starts; until then nothing runs on them but RunOnLoop's tasks.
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
    // until the process ends. Returns only if listening fails: "failed to listen: <reason>".
    common::Status Listen(std::string_view address);

    // Serving in the background, for tests and benchmarks: no banner; port 0 picks a free port.
    common::Status Start(std::string_view address);
    std::uint16_t port() const;
    std::size_t connections() const;  // open right now
    std::size_t threads() const;      // started for the loops so far
    std::size_t watched() const;      // waiting on their peer mid-request or mid-reply
    void Stop();

private:
    Settings settings_;
    std::unique_ptr<Server> server_;  // made with the app, so its loops are there at once
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace httpserver
