#include "httpserver/app.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <charconv>
#include <cstdio>
#include <exception>
#include <string>

#include "common/terminal.h"
#include "httpserver/banner.h"
#include "httpserver/net/server.h"

#ifndef QUARN_VERSION
#define QUARN_VERSION "0.0.0"
#endif

namespace httpserver {

namespace {

struct Address {
    std::string host;
    std::uint16_t port = 0;
};

common::Result<Address> ParseAddress(std::string_view text) {
    std::size_t colon = text.rfind(':');
    std::string_view port = colon == std::string_view::npos ? text : text.substr(colon + 1);
    Address a;
    a.host = colon == std::string_view::npos || colon == 0 ? "0.0.0.0"
                                                           : std::string(text.substr(0, colon));
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
        return common::MakeError("failed to listen: invalid address \"" + std::string(text) + "\"");
    }
    return a;
}

}  // namespace

App::App(Settings settings)
    : RouteGroup(table),
      settings_(std::move(settings)),
      server_(std::make_unique<Server>(settings_, table)) {}

App::~App() { Stop(); }

std::vector<asio::io_context*> App::loops() {
    std::vector<asio::io_context*> all;
    LoopGroup& group = server_->loops();
    for (std::size_t i = 0; i < group.size(); ++i) all.push_back(&group.context(i));
    return all;
}

common::Status App::RunOnLoop(std::size_t i, asio::awaitable<void> task) {
    LoopGroup& group = server_->loops();
    if (started_ || stopped_) return common::MakeError("the loops run on their own threads now");
    if (i >= group.size()) return common::MakeError("no such loop");
    asio::io_context& loop = group.context(i);
    bool done = false;
    std::exception_ptr thrown;
    asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
        thrown = std::move(e);
        done = true;
    });
    // The loop holds work of its own until it stops, so each turn waits for a handler.
    while (!done && loop.run_one() != 0) {
    }
    if (!done) return common::MakeError("the loop stopped before the task ended");
    if (!thrown) return common::Ok();
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return common::MakeError(e.what());
    } catch (...) {
        return common::MakeError("start-up task failed");
    }
}

common::Status App::Start(std::string_view address) {
    if (started_) return common::MakeError("failed to listen: already serving");
    if (stopped_) return common::MakeError("failed to listen: stopped");
    common::Result<Address> a = ParseAddress(address);
    if (!a.ok()) return a.error();
    common::Status started = server_->Start(a->host, a->port);
    if (!started.ok()) return started;
    started_ = true;
    return common::Ok();
}

common::Status App::Listen(std::string_view address) {
    common::Status started = Start(address);
    if (!started.ok()) return started;
    common::Result<Address> a = ParseAddress(address);
    BannerInfo info{"quarn-api", QUARN_VERSION,  a->host,
                    port(),      HandlerCount(), static_cast<long>(getpid())};
    std::string banner = RenderBanner(info, common::WantsColour(STDOUT_FILENO));
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
    server_->Wait();
    return common::Ok();
}

std::uint16_t App::port() const { return server_->port(); }

std::size_t App::connections() const { return server_->connections(); }

std::size_t App::threads() const { return server_->threads(); }

std::size_t App::watched() const { return server_->watched(); }

void App::Stop() {
    stopped_ = true;
    server_->Stop();
}

}  // namespace httpserver
