#include "httpserver/net/connection.h"

#include <arpa/inet.h>

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "httpserver/body/body_parser.h"
#include "httpserver/net/deadlines.h"
#include "httpserver/net/readiness.h"
#include "httpserver/net/reply_writer.h"
#include "httpserver/net/server.h"
#include "httpserver/net/unsent.h"
#include "httpserver/protocol/request_parser.h"

namespace httpserver {

namespace {

using asio::ip::tcp;

constexpr std::size_t kThreadRead = std::size_t{64} * 1024;
// Pipelined replies held back before the socket has to take them; beyond this the
// connection stops reading until the peer reads.
constexpr std::size_t kFlushAt = std::size_t{64} * 1024;
// What a peer may still send after a closing reply before the connection is cut.
constexpr std::size_t kLingerMax = std::size_t{8} * 1024 * 1024;
// A thread's reply buffer that grew past this for one large reply is not kept for the next.
constexpr std::size_t kKeptBuffer = std::size_t{1024} * 1024;
// Parsers a thread keeps ready for connections whose input arrives.
constexpr std::size_t kSpareParsers = 4;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kMultipartRefused =
    "error when reading request body: malformed multipart form";
constexpr std::string_view kOverLimit =
    "The connection cannot be served because Server.Concurrency limit exceeded";

// What a connection keeps of its own. Between requests that is little: the socket, the peer's
// address and a few flags. A parser is lent to it only while a request comes in or is answered,
// input is read into its thread's buffer, and the bytes it keeps beyond that are those of a
// request under way and of replies the peer has not yet taken.
struct Connection {
    Connection(ServerCore& server, Deadlines& loop_deadlines, tcp::socket s)
        : core(server),
          deadlines(loop_deadlines),
          socket(std::move(s)),
          watch(socket.native_handle()) {
        core.connections.fetch_add(1, std::memory_order_relaxed);
        asio::error_code ec;
        tcp::endpoint peer = socket.remote_endpoint(ec);
        if (!ec && peer.address().is_v4()) {
            auto bytes = peer.address().to_v4().to_bytes();
            inet_ntop(AF_INET, bytes.data(), ip.data(), ip.size());
        }
    }
    ~Connection() {
        deadlines.Leave(watch);
        core.connections.fetch_sub(1, std::memory_order_relaxed);
    }

    ServerCore& core;
    Deadlines& deadlines;
    tcp::socket socket;
    std::unique_ptr<RequestParser> parser;  // while a request is read or answered
    std::string stash;                      // input held back while replies wait for the socket
    Unsent pending;
    std::size_t lingered = 0;
    Deadlines::Entry watch;
    bool closing = false;
    bool eof = false;
    std::array<char, INET_ADDRSTRLEN> ip{};
};

using Owned = std::unique_ptr<Connection>;

// A request runs start to end on one thread, so its context, reply bytes, input buffer and
// parser live with the thread rather than with each of thousands of idle connections.
struct ThreadState {
    std::string out;
    std::unique_ptr<char[]> in{new char[kThreadRead]};
    Context ctx;
    std::vector<std::unique_ptr<RequestParser>> spare_parsers;
};

ThreadState& Local() {
    thread_local ThreadState state;
    return state;
}

void LendParser(Connection& c) {
    if (c.parser) return;
    auto& spare = Local().spare_parsers;
    const ParseLimits& limits = c.core.settings.limits;
    while (!spare.empty()) {
        std::unique_ptr<RequestParser> p = std::move(spare.back());
        spare.pop_back();
        if (p->limits() == limits) {
            c.parser = std::move(p);
            return;
        }
    }
    c.parser = std::make_unique<RequestParser>(limits);
}

// Before a connection waits: a parser that holds no request goes back to the thread, and one
// that holds a partial head lets go of the space left from earlier requests.
void Settle(Connection& c) {
    if (!c.parser) return;
    if (c.parser->Started()) return c.parser->Trim();
    auto& spare = Local().spare_parsers;
    if (spare.size() < kSpareParsers) spare.push_back(std::move(c.parser));
    c.parser.reset();
}

// A thread keeps its buffers for the next request, but not at the size of one large reply.
void Recycle(ServerCore& core, std::string& buffer) {
    if (buffer.capacity() <= kKeptBuffer) return;
    std::string().swap(buffer);
    core.large_freed_at.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                              std::memory_order_relaxed);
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
    const Request& request = c.parser->request();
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
    Recycle(c.core, ctx.ResponseBody());
    c.closing = close;
}

void RefuseRequest(Connection& c, std::string& out) {
    Reply reply;
    reply.status = c.parser->failure_status();
    reply.content_type = kTextPlainUtf8;
    reply.body = c.parser->failure_text();
    HttpDate date;
    AppendReply(out, reply, DateText(c.core, date), false, true);
    c.closing = true;
}

// Answers every complete request in input, in order, appending the replies to out.
void Consume(Connection& c, std::string_view input, std::string& out) {
    while (!input.empty() && !c.closing) {
        input.remove_prefix(c.parser->Feed(input));
        if (c.parser->TakeContinue()) out.append(kContinue);
        RequestParser::Progress progress = c.parser->progress();
        if (progress == RequestParser::Progress::kFailed) return RefuseRequest(c, out);
        if (progress != RequestParser::Progress::kDone) continue;
        Serve(c, out);
        c.parser->Reset();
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
    c->deadlines.Expect(c->watch, c->core.settings.read_timeout, false);
    Connection& r = *c;
    AsyncWaitReadable(r.socket, [c = std::move(c)](const asio::error_code& ec) mutable {
        if (ec) return;
        c->deadlines.Pause(c->watch);
        char* in = Local().in.get();
        for (;;) {
            asio::error_code read_ec;
            std::size_t got = c->socket.read_some(asio::buffer(in, kThreadRead), read_ec);
            if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) break;
            if (read_ec) return;  // the peer has closed too
            c->lingered += got;
            if (c->lingered > kLingerMax) return;
        }
        Drain(std::move(c));
    });
}

// Closes after a final reply without losing it: closing a socket with unread input makes the
// kernel send a reset, which can destroy the reply before the peer reads it. So send FIN
// first and read what the peer still sends until it closes too.
void Linger(Owned c) {
    c->parser.reset();
    asio::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) Drain(std::move(c));
}

// Each piece the peer takes renews the write deadline: only a reply that stops moving is cut.
void WritePending(Owned c) {
    Settle(*c);
    c->deadlines.Expect(c->watch, c->core.settings.write_timeout, true);
    std::string_view rest = c->pending.rest();
    Connection& r = *c;
    r.socket.async_write_some(
        asio::buffer(rest.data(), rest.size()),
        [c = std::move(c)](const asio::error_code& ec, std::size_t n) mutable {
            if (ec) return;
            c->pending.Advance(n);
            if (!c->pending.empty()) return WritePending(std::move(c));
            c->deadlines.Pause(c->watch);
            c->pending.Clear();
            Continue(std::move(c));
        });
}

// Sends out; the connection goes on once the socket has taken all of it.
void Deliver(Owned c, std::string& out) {
    std::optional<std::size_t> written = WriteNow(*c, out);
    if (!written) return;
    if (*written < out.size()) {
        c->pending.Assign(std::string_view(out).substr(*written));
        Recycle(c->core, out);
        return WritePending(std::move(c));
    }
    Continue(std::move(c));
}

void Continue(Owned c) {
    ThreadState& t = Local();
    while (!c->closing && !c->stash.empty()) {
        std::string input = std::move(c->stash);
        c->stash.clear();
        LendParser(*c);
        t.out.clear();
        Consume(*c, input, t.out);
        std::optional<std::size_t> written = WriteNow(*c, t.out);
        if (!written) return;
        if (*written < t.out.size()) {
            c->pending.Assign(std::string_view(t.out).substr(*written));
            Recycle(c->core, t.out);
            return WritePending(std::move(c));
        }
    }
    Recycle(c->core, t.out);
    if (c->closing) return Linger(std::move(c));
    if (!c->eof) WaitForRequest(std::move(c));
}

void OnReadable(Owned c) {
    c->deadlines.Pause(c->watch);
    ThreadState& t = Local();
    t.out.clear();
    LendParser(*c);
    for (;;) {
        asio::error_code ec;
        std::size_t got = c->socket.read_some(asio::buffer(t.in.get(), kThreadRead), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) {
            c->eof = true;  // answer what arrived complete, then close
            break;
        }
        Consume(*c, std::string_view(t.in.get(), got), t.out);
        if (got < kThreadRead || c->closing || !c->stash.empty()) break;
    }
    Deliver(std::move(c), t.out);
}

// A connection between requests waits without a deadline: idle keep-alive connections stay
// open as long as the peer likes. Once a request has begun, its next bytes must come in time.
void WaitForRequest(Owned c) {
    Settle(*c);
    if (c->parser) {
        c->deadlines.Expect(c->watch, c->core.settings.read_timeout, false);
    } else {
        c->deadlines.Leave(c->watch);
    }
    Connection& r = *c;
    AsyncWaitReadable(r.socket, [c = std::move(c)](const asio::error_code& ec) mutable {
        if (!ec) OnReadable(std::move(c));
    });
}

}  // namespace

void ServeConnection(ServerCore& core, Deadlines& deadlines, tcp::socket socket) {
    asio::error_code ec;
    socket.non_blocking(true, ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    auto c = std::make_unique<Connection>(core, deadlines, std::move(socket));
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
