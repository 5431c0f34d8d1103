#include "httpserver/net/connection.h"

#include <arpa/inet.h>

#include <array>
#include <asio/write.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "common/log.h"
#include "httpserver/body/body_parser.h"
#include "httpserver/net/reply_writer.h"
#include "httpserver/net/server.h"
#include "httpserver/protocol/request_parser.h"

namespace httpserver {

namespace {

using asio::ip::tcp;

// Small enough that an idle connection stays cheap, large enough for most request heads.
constexpr std::size_t kInlineRead = 1024;
constexpr std::size_t kThreadRead = 64 * 1024;
// Pipelined replies held back before the socket has to take them; beyond this the
// connection stops reading until the peer reads.
constexpr std::size_t kFlushAt = 64 * 1024;
// What a peer may still send after a closing reply before the connection is cut.
constexpr std::size_t kLingerMax = 8 * 1024 * 1024;
constexpr std::size_t kKeptBuffer = 1024 * 1024;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kMultipartRefused =
    "error when reading request body: malformed multipart form";
constexpr std::string_view kOverLimit =
    "The connection cannot be served because Server.Concurrency limit exceeded";

struct Connection {
    Connection(ServerCore& server, tcp::socket s)
        : core(server), socket(std::move(s)), parser(server.settings.limits) {
        core.connections.fetch_add(1, std::memory_order_relaxed);
        asio::error_code ec;
        tcp::endpoint peer = socket.remote_endpoint(ec);
        if (!ec && peer.address().is_v4()) {
            auto bytes = peer.address().to_v4().to_bytes();
            inet_ntop(AF_INET, bytes.data(), ip.data(), ip.size());
        }
    }
    ~Connection() { core.connections.fetch_sub(1, std::memory_order_relaxed); }

    ServerCore& core;
    tcp::socket socket;
    RequestParser parser;
    std::string stash;    // input held back while replies wait for the socket
    std::string pending;  // reply bytes the socket did not take at once
    bool closing = false;
    bool eof = false;
    std::size_t lingered = 0;
    std::array<char, INET_ADDRSTRLEN> ip{};
    std::array<char, kInlineRead> in;
};

using Owned = std::unique_ptr<Connection>;

// A request runs start to end on one thread, so its context, reply bytes and large reads
// live with the thread rather than with each of thousands of idle connections.
struct ThreadState {
    std::string out;
    std::unique_ptr<char[]> in{new char[kThreadRead]};
    Context ctx;
};

ThreadState& Local() {
    thread_local ThreadState state;
    return state;
}

std::string_view DateText(const ServerCore& core, HttpDate& storage) {
    storage = core.date.Read();
    return {storage.data(), storage.size()};
}

bool BodyAccepted(const Settings& settings, const Request& r) {
    if (!settings.body_check || !r.content_length_declared) return true;
    std::string_view type = r.Find("Content-Type");
    if (!IsMultipartFormData(type)) return true;
    if (!r.Find("Content-Encoding").empty()) return true;
    try {
        return settings.body_check(type, r.body);
    } catch (const std::exception& e) {
        common::LogLine(std::string("body check threw: ") + e.what());
    } catch (...) {
        common::LogLine("body check threw");
    }
    return false;
}

void Serve(Connection& c, std::string& out) {
    const Request& request = c.parser.request();
    Context& ctx = Local().ctx;
    ctx.Begin(request, c.ip.data(), &c.core.routes, &c.core.settings.error_handler);
    bool close = !request.keep_alive;
    if (!BodyAccepted(c.core.settings, request)) {
        (void)WriteErrorReply(
            ctx, common::MakeError(common::ErrorCode::kBadRequest, std::string(kMultipartRefused)));
        close = true;
    } else {
        LoopGroup::BusyScope busy;
        RunRequest(ctx);
    }
    HttpDate date;
    AppendReply(out, ctx.reply(), DateText(c.core, date), ctx.KnownMethod() == Method::kHead,
                close);
    c.closing = close;
}

void RefuseRequest(Connection& c, std::string& out) {
    Reply reply;
    reply.status = c.parser.failure_status();
    reply.content_type = kTextPlainUtf8;
    reply.body = c.parser.failure_text();
    HttpDate date;
    AppendReply(out, reply, DateText(c.core, date), false, true);
    c.closing = true;
}

// Answers every complete request in input, in order, appending the replies to out.
void Consume(Connection& c, std::string_view input, std::string& out) {
    while (!input.empty() && !c.closing) {
        input.remove_prefix(c.parser.Feed(input));
        if (c.parser.TakeContinue()) out.append(kContinue);
        RequestParser::Progress progress = c.parser.progress();
        if (progress == RequestParser::Progress::kFailed) return RefuseRequest(c, out);
        if (progress != RequestParser::Progress::kDone) continue;
        Serve(c, out);
        c.parser.Reset();
        if (out.size() >= kFlushAt && !input.empty() && !c.closing) {
            c.stash.assign(input);
            return;
        }
    }
}

// Writes what the socket takes without waiting; nullopt when the connection is broken.
std::optional<std::size_t> WriteNow(Connection& c, std::string_view out) {
    std::size_t off = 0;
    while (off < out.size()) {
        asio::error_code ec;
        off += c.socket.write_some(asio::buffer(out.data() + off, out.size() - off), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) return std::nullopt;
    }
    return off;
}

void WaitForRequest(Owned c);
void Continue(Owned c);

void Drain(Owned c) {
    Connection& r = *c;
    r.socket.async_receive(asio::buffer(r.in),
                           [c = std::move(c)](const asio::error_code& ec, std::size_t n) mutable {
                               if (ec) return;
                               c->lingered += n;
                               if (c->lingered <= kLingerMax) Drain(std::move(c));
                           });
}

// Closes after a final reply without losing it: closing a socket with unread input makes the
// kernel send a reset, which can destroy the reply before the peer reads it. So send FIN
// first and read what the peer still sends until it closes too.
void Linger(Owned c) {
    asio::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) Drain(std::move(c));
}

void WritePending(Owned c) {
    Connection& r = *c;
    asio::async_write(r.socket, asio::buffer(r.pending),
                      [c = std::move(c)](const asio::error_code& ec, std::size_t) mutable {
                          if (ec) return;
                          c->pending.clear();
                          if (c->pending.capacity() > kKeptBuffer) std::string().swap(c->pending);
                          Continue(std::move(c));
                      });
}

// Sends out; the connection goes on once the socket has taken all of it.
void Deliver(Owned c, const std::string& out) {
    std::optional<std::size_t> written = WriteNow(*c, out);
    if (!written) return;
    if (*written < out.size()) {
        c->pending.assign(out, *written);
        return WritePending(std::move(c));
    }
    Continue(std::move(c));
}

void Continue(Owned c) {
    ThreadState& t = Local();
    while (!c->closing && !c->stash.empty()) {
        std::string input = std::move(c->stash);
        c->stash.clear();
        t.out.clear();
        Consume(*c, input, t.out);
        std::optional<std::size_t> written = WriteNow(*c, t.out);
        if (!written) return;
        if (*written < t.out.size()) {
            c->pending.assign(t.out, *written);
            return WritePending(std::move(c));
        }
    }
    if (c->closing) return Linger(std::move(c));
    if (!c->eof) WaitForRequest(std::move(c));
}

void OnReadable(Owned c, const asio::error_code& ec, std::size_t n) {
    if (ec) return;  // the peer closed or broke the connection between requests
    ThreadState& t = Local();
    if (t.out.capacity() > kKeptBuffer) std::string().swap(t.out);
    t.out.clear();
    Consume(*c, std::string_view(c->in.data(), n), t.out);
    bool more = n == c->in.size();
    while (more && !c->closing && c->stash.empty()) {
        asio::error_code read_ec;
        std::size_t got = c->socket.read_some(asio::buffer(t.in.get(), kThreadRead), read_ec);
        if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) break;
        if (read_ec) {
            c->eof = true;  // answer what arrived complete, then close
            break;
        }
        Consume(*c, std::string_view(t.in.get(), got), t.out);
        more = got == kThreadRead;
    }
    Deliver(std::move(c), t.out);
}

void WaitForRequest(Owned c) {
    Connection& r = *c;
    // A receive rather than a bare readiness wait: Asio's epoll reactor is edge-triggered, and
    // only its receive retries when an edge came while nothing was waiting.
    r.socket.async_receive(asio::buffer(r.in),
                           [c = std::move(c)](const asio::error_code& ec, std::size_t n) mutable {
                               OnReadable(std::move(c), ec, n);
                           });
}

}  // namespace

void ServeConnection(ServerCore& core, tcp::socket socket) {
    asio::error_code ec;
    socket.non_blocking(true, ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    auto c = std::make_unique<Connection>(core, std::move(socket));
    if (!ec) WaitForRequest(std::move(c));
}

void RefuseConnection(ServerCore& core, tcp::socket socket) {
    Reply reply;
    reply.status = 503;
    reply.content_type = "text/plain";
    reply.body = kOverLimit;
    std::string out;
    HttpDate date;
    AppendReply(out, reply, DateText(core, date), false, true);
    asio::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(out), ec);
    socket.close(ec);
}

}  // namespace httpserver
