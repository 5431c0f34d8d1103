#include "ops/listener.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <memory>

#include "httpserver/protocol/request_parser.h"
#include "httpserver/protocol/status_text.h"
#include "ops/embedded.h"

namespace ops {
namespace {

// The port serves a few scrapers and probes; more exchanges at once than this are refused at
// once, so that the port cannot be used to exhaust descriptors.
constexpr std::size_t kMaxExchanges = 64;

constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kJsonType = "application/json";

std::string reply(int status,
                  std::string_view content_type,
                  std::string_view body,
                  std::string_view extra_header = {}) {
    std::string out = "HTTP/1.1 ";
    out.append(std::to_string(status)).push_back(' ');
    out.append(httpserver::StatusText(status)).append("\r\nContent-Type: ");
    out.append(content_type).append("\r\nContent-Length: ");
    out.append(std::to_string(body.size())).append("\r\n");
    out.append(extra_header);
    out.append("Cache-Control: no-store\r\nConnection: close\r\n\r\n");
    out.append(body);
    return out;
}

std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

common::Result<ListenAddress> ParseListenAddress(std::string_view text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return common::MakeError("not host:port");
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
        if (host.empty()) return common::MakeError("not host:port");
    } else if (host.find(':') != std::string_view::npos) {
        return common::MakeError("an IPv6 host must be in brackets");
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec == std::errc::invalid_argument || end != port.data() + port.size()) {
        return common::MakeError("the port is not a number");
    }
    if (ec == std::errc::result_out_of_range || value < 1 || value > 65535) {
        return common::MakeError("the port is not between 1 and 65535");
    }
    return ListenAddress{host.empty() ? "0.0.0.0" : std::string(host),
                         static_cast<std::uint16_t>(value)};
}

Listener::Listener(const metrics::Registry& registry, ListenerOptions options)
    : registry_(registry), options_(std::move(options)), acceptor_(io_) {}

Listener::~Listener() {
    if (!thread_.joinable()) return;
    // The loop ends by itself once nothing is left under way: the port closed, each exchange
    // past its own limit at the latest, and a Redis ping past its time-outs.
    asio::post(io_, [this] {
        asio::error_code ignored;
        acceptor_.close(ignored);
    });
    thread_.join();
    probe_.reset();
}

common::Status Listener::Start(std::string_view addr) {
    auto where = ParseListenAddress(addr);
    if (!where.ok()) return where.error();
    asio::error_code ec;
    asio::ip::tcp::resolver resolver(io_);
    auto found = resolver.resolve(where->host, std::to_string(where->port),
                                  asio::ip::tcp::resolver::passive, ec);
    if (ec || found.empty()) return common::MakeError("cannot resolve " + where->host);
    asio::ip::tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return common::MakeError("cannot listen: " + ec.message());
    port_ = acceptor_.local_endpoint(ec).port();
    probe_ =
        std::make_unique<ReadinessProbe>(io_, options_.mysql, options_.redis, options_.probe_limit,
                                         options_.mysql_pool, options_.redis_target);
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return common::Ok();
}

asio::awaitable<void> Listener::accept() {
    for (;;) {
        asio::error_code ec;
        asio::ip::tcp::socket sock =
            co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor_.is_open()) co_return;
        if (ec) {
            // Out of descriptors, most likely: wait a little rather than spin on the error.
            asio::steady_timer pause(io_, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (active_ >= kMaxExchanges) continue;  // closed as `sock` goes
        asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
}

asio::awaitable<void> Listener::serve(asio::ip::tcp::socket accepted) {
    ++active_;
    // One limit for the whole exchange: a peer that sends slowly or never reads loses its
    // connection, and with it its place among the few exchanges allowed at once. The socket is
    // shared with the timer's handler, which may run after this frame is gone.
    auto sock_owner = std::make_shared<asio::ip::tcp::socket>(std::move(accepted));
    asio::ip::tcp::socket& sock = *sock_owner;
    asio::steady_timer deadline(io_, options_.exchange_limit);
    deadline.async_wait([sock_owner](asio::error_code ec) {
        if (!ec) sock_owner->close(ec);
    });
    httpserver::RequestParser parser(httpserver::ParseLimits{.max_head = 8192, .max_body = 4096});
    char buf[4096];
    asio::error_code ec;
    while (parser.progress() == httpserver::RequestParser::Progress::kNeedMore) {
        std::size_t n = co_await sock.async_read_some(
            asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        parser.Feed(std::string_view(buf, n));
    }
    std::string out;
    if (parser.progress() == httpserver::RequestParser::Progress::kFailed) {
        out = reply(parser.failure_status(), kTextType, parser.failure_text());
    } else if (parser.progress() == httpserver::RequestParser::Progress::kDone) {
        out = co_await answer(parser.request().method, parser.request().target);
    }
    if (!out.empty() && sock.is_open()) {
        co_await asio::async_write(sock, asio::buffer(out),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) sock.shutdown(asio::socket_base::shutdown_send, ec);
    }
    deadline.cancel();
    sock.close(ec);
    --active_;
}

asio::awaitable<std::string> Listener::answer(std::string_view method, std::string_view target) {
    std::string_view path = pathOf(target);
    bool known =
        path == "/healthz" || path == "/readyz" || path == "/metrics" || path == "/openapi.yaml";
    if (!known) co_return reply(404, kTextType, "not found\n");
    if (method != "GET") co_return reply(405, kTextType, "method not allowed\n", "Allow: GET\r\n");
    if (path == "/healthz") co_return reply(200, kTextType, "ok\n");
    if (path == "/metrics") co_return reply(200, kMetricsType, registry_.Expose());
    if (path == "/openapi.yaml") co_return reply(200, "application/yaml", OpenApiDocument());
    if (draining_.load(std::memory_order_relaxed)) {
        co_return reply(503, kJsonType, "{\"server\":\"draining\"}");
    }
    Readiness r = co_await probe_->Check();
    co_return reply(r.ready() ? 200 : 503, kJsonType, r.Json());
}

}  // namespace ops
