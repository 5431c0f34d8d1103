#include "ops/listener.h"

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <string>
#include <utility>

#include "httpserver/routing/context.h"
#include "ops/embedded.h"

namespace ops {
namespace {

// The port serves a few scrapers and probes. Its limits keep what a peer can hold small: short
// heads and bodies, a connection per request, and few connections at once, yet enough that a
// handful of peers stalled mid-request leave room for the probes.
constexpr std::size_t kMaxConnections = 128;
constexpr httpserver::ParseLimits kLimits{.max_head = 8192, .max_body = 4096};
// Longer than a readiness check may take, so that a stop answers the probes under way.
constexpr std::chrono::seconds kStopLimit{3};

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kJsonType = "application/json";

httpserver::Settings portSettings(const ListenerOptions& options) {
    httpserver::Settings s;
    s.limits = kLimits;
    s.max_connections = kMaxConnections;
    s.io_threads = 1;
    s.read_timeout = options.exchange_limit;
    s.write_timeout = options.exchange_limit;
    s.idle_timeout = options.exchange_limit;
    s.keep_alive = false;
    s.shutdown_timeout = kStopLimit;
    s.body_check = {};
    return s;
}

}  // namespace

Listener::Listener(const metrics::Registry& registry, ListenerOptions options)
    : registry_(registry),
      options_(std::move(options)),
      app_(std::make_unique<httpserver::App>(portSettings(options_))) {
    // Paths are matched exactly and only GET is served, with no HEAD twin: a prober set up
    // with any other path or method is misconfigured and hears so rather than a look-alike.
    app_->Use([this](httpserver::Context& c) { return answer(c); });
}

Listener::~Listener() {
    app_->StopGracefully();
    probe_.reset();
}

common::Status Listener::Start(std::string_view addr) {
    auto where = ParseListenAddress(addr);
    if (!where.ok()) return where.error();
    asio::error_code ec;
    asio::ip::tcp::resolver resolver(*app_->loops().front());
    auto found = resolver.resolve(where->host, std::to_string(where->port),
                                  asio::ip::tcp::resolver::passive, ec);
    if (ec || found.empty()) return common::MakeError("cannot resolve " + where->host);
    probe_ = std::make_unique<ReadinessProbe>(*app_->loops().front(), options_.mysql,
                                              options_.redis, options_.probe_limit,
                                              options_.mysql_pool, options_.redis_target);
    common::Status started = app_->Start(found.begin()->endpoint());
    if (!started.ok()) return common::MakeError("cannot listen: " + started.error().message);
    return common::Ok();
}

asio::awaitable<common::Status> Listener::answer(httpserver::Context& c) {
    struct Page {
        std::string_view path;
        asio::awaitable<void> (Listener::*serve)(httpserver::Context&);
    };
    static constexpr std::array kPages{
        Page{"/healthz", &Listener::health},
        Page{"/readyz", &Listener::readiness},
        Page{"/metrics", &Listener::metrics},
        Page{"/openapi.yaml", &Listener::document},
    };
    c.SetHeader("Cache-Control", "no-store");
    const auto* page = std::find_if(kPages.begin(), kPages.end(),
                                    [&c](const Page& p) { return p.path == c.Path(); });
    if (page == kPages.end()) {
        c.SetStatus(404);
        c.SetBody(httpserver::kTextPlainUtf8, "not found\n");
    } else if (c.Method() != "GET") {
        c.SetStatus(405);
        c.SetHeader("Allow", "GET");
        c.SetBody(httpserver::kTextPlainUtf8, "method not allowed\n");
    } else {
        co_await (this->*page->serve)(c);
    }
    // No body follows a reply to HEAD (RFC 9110 9.3.2), so its length must not promise one.
    if (c.KnownMethod() == httpserver::Method::kHead) c.ResponseBody().clear();
    co_return common::Ok();
}

asio::awaitable<void> Listener::health(httpserver::Context& c) {
    c.SetBody(httpserver::kTextPlainUtf8, "ok\n");
    co_return;
}

asio::awaitable<void> Listener::readiness(httpserver::Context& c) {
    if (draining_.load(std::memory_order_relaxed)) {
        c.SetStatus(503);
        c.SetBody(kJsonType, R"({"server":"draining"})");
        co_return;
    }
    Readiness r = co_await probe_->Check();
    c.SetStatus(r.ready() ? 200 : 503);
    c.SetBody(kJsonType, r.Json());
}

asio::awaitable<void> Listener::metrics(httpserver::Context& c) {
    c.SetBody(kMetricsType, registry_.Expose());
    co_return;
}

asio::awaitable<void> Listener::document(httpserver::Context& c) {
    c.SetBody("application/yaml", OpenApiDocument());
    co_return;
}

}  // namespace ops
