#include "httpserver/app.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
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

App::App(Settings settings) : RouteGroup(table), settings_(std::move(settings)) {}

App::~App() { Stop(); }

common::Status App::Start(std::string_view address) {
    if (server_) return common::MakeError("failed to listen: already serving");
    common::Result<Address> a = ParseAddress(address);
    if (!a.ok()) return a.error();
    auto server = std::make_unique<Server>(settings_, table);
    common::Status started = server->Start(a->host, a->port);
    if (!started.ok()) return started;
    server_ = std::move(server);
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

std::uint16_t App::port() const { return server_ ? server_->port() : 0; }

std::size_t App::connections() const { return server_ ? server_->connections() : 0; }

std::size_t App::threads() const { return server_ ? server_->threads() : 0; }

std::size_t App::watched() const { return server_ ? server_->watched() : 0; }

void App::Stop() {
    if (server_) server_->Stop();
}

}  // namespace httpserver
