#include "httpserver/net/connection.h"

#include <arpa/inet.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "common/readable_wait.h"
#include "httpserver/body/body_parser.h"
#include "httpserver/net/deadlines.h"
#include "httpserver/net/loop_state.h"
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
// Request states a thread keeps ready; more are made while many requests wait at once.
constexpr std::size_t kSpareJobs = 16;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kMultipartRefused =
    "error when reading request body: malformed multipart form";
constexpr std::string_view kOverLimit =
    "The connection cannot be served because Server.Concurrency limit exceeded";

// What a connection holds while one of its requests runs: the request's context, and the
// replies to earlier pipelined requests, which go out together with this one's.
struct Job {
    Context ctx;
    std::string out;
    std::chrono::steady_clock::time_point started;  // kept only for an observer
};

// What a connection keeps of its own. Between requests that is little: the socket, the peer's
// address and a few flags. A parser is lent to it only while a request comes in or is answered,
// a job only while a request runs, input is read into its thread's buffer, and the bytes it
// keeps beyond that are those of a request under way and of replies the peer has not yet taken.
struct Connection : ConnectionLink {
    Connection(ServerCore& server, LoopState& state, tcp::socket s)
        : core(server), loop(state), socket(std::move(s)), watch(socket.native_handle()) {
        core.connections.fetch_add(1, std::memory_order_relaxed);
        next = loop.connections;
        if (next != nullptr) next->prev = this;
        loop.connections = this;
        if (core.settings.observer != nullptr) core.settings.observer->ConnectionOpened();
        asio::error_code ec;
        tcp::endpoint peer = socket.remote_endpoint(ec);
        if (!ec && peer.address().is_v4()) {
            auto bytes = peer.address().to_v4().to_bytes();
            inet_ntop(AF_INET, bytes.data(), ip.data(), ip.size());
        }
    }
    ~Connection() {
        loop.deadlines.Leave(watch);
        SetBusy(false);
        (prev != nullptr ? prev->next : loop.connections) = next;
        if (next != nullptr) next->prev = prev;
        core.connections.fetch_sub(1, std::memory_order_relaxed);
        loop.held.fetch_sub(1, std::memory_order_relaxed);
        if (core.settings.observer != nullptr) core.settings.observer->ConnectionClosed();
    }

    // Busy from the first byte of a request to the end of its reply: what a graceful stop
    // waits for. Idle and lingering connections are not.
    void SetBusy(bool now) {
        if (busy == now) return;
        busy = now;
        // The loop's thread is the counts' one writer; a stop only reads them.
        std::size_t n = loop.busy.load(std::memory_order_relaxed);
        loop.busy.store(now ? n + 1 : n - 1, std::memory_order_relaxed);
        if (now && loop.stopping) {
            loop.begun.store(loop.begun.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
        }
    }

    ServerCore& core;
    LoopState& loop;
    tcp::socket socket;
    std::unique_ptr<RequestParser> parser;  // while a request is read or answered
    std::unique_ptr<Job> job;               // while a request runs
    // Input held back, from stash_from on, while a request runs or replies wait for the socket.
    std::string stash;
    Unsent pending;
    Deadlines::Entry watch;
    // The small fields come last and together, so that little is lost to padding: tens of
    // thousands of idle connections may each hold one of these.
    std::uint32_t stash_from = 0;
    std::uint32_t lingered = 0;  // bytes read and dropped while lingering, up to kLingerMax
    bool closing = false;
    bool eof = false;
    bool busy = false;
    bool lingering = false;
    // The last read emptied the socket: any later input arrives as a new edge.
    bool drained = false;
    std::array<char, INET_ADDRSTRLEN> ip{};
};

using Owned = std::unique_ptr<Connection>;

// The buffers of one step of a connection (a handler, start to end, with no suspension in it)
// live with the thread rather than with each of thousands of idle connections: the reply bytes
// and the input. What must last while a request is suspended (its parser and job) is lent from
// the thread's spares, goes back to the spares of whichever thread finishes with it, and is
// never reached through this state across a suspension.
struct ThreadState {
    std::string out;
    std::unique_ptr<char[]> in{new char[kThreadRead]};
    std::vector<std::unique_ptr<RequestParser>> spare_parsers;
    std::vector<std::unique_ptr<Job>> spare_jobs;
};

ThreadState& local() {
    thread_local ThreadState state;
    return state;
}

void lendParser(Connection& c) {
    if (c.parser) return;
    auto& spare = local().spare_parsers;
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
void settle(Connection& c) {
    if (!c.parser) return;
    if (c.parser->Started()) return c.parser->Trim();  // Trim leaves a parsed request alone
    auto& spare = local().spare_parsers;
    if (spare.size() < kSpareParsers) spare.push_back(std::move(c.parser));
    c.parser.reset();
}

// A thread keeps its buffers for the next request, but not at the size of one large reply.
void recycle(ServerCore& core, std::string& buffer) {
    if (buffer.capacity() <= kKeptBuffer) return;
    std::string().swap(buffer);
    core.large_freed_at.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                              std::memory_order_relaxed);
}

// The text changes with the first reply of each second; time() costs next to nothing, unlike
// formatting, which happens once a second per loop.
std::string_view dateText(LoopState& loop, HttpDate& storage) {
    loop.date.Refresh(std::time(nullptr));
    storage = loop.date.Read();
    return {storage.data(), storage.size()};
}

bool bodyAccepted(const Settings& settings, const Request& r) {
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

void refuseRequest(Connection& c, std::string& out) {
    Reply reply;
    reply.status = c.parser->failure_status();
    reply.content_type = kTextPlainUtf8;
    reply.body = c.parser->failure_text();
    HttpDate date;
    AppendReply(out, reply, dateText(c.loop, date), false, true);
    c.closing = true;
    if (ServeObserver* observer = c.core.settings.observer) observer->RequestRefused(reply.status);
}

// Feeds input to the parser until a request is complete and returns the bytes taken; the
// request waits in the parser to be served.
std::size_t consume(Connection& c, std::string_view input, std::string& out) {
    std::size_t used = 0;
    while (used < input.size() && !c.closing) {
        used += c.parser->Feed(input.substr(used));
        if (c.parser->TakeContinue()) out.append(kContinue);
        RequestParser::Progress progress = c.parser->progress();
        if (progress == RequestParser::Progress::kFailed) {
            refuseRequest(c, out);
            break;
        }
        if (progress == RequestParser::Progress::kDone) break;
    }
    return used;
}

bool ready(const Connection& c) {
    return c.parser && c.parser->progress() == RequestParser::Progress::kDone;
}

bool holdsInput(const Connection& c) { return c.stash_from < c.stash.size(); }

// Holds what the parser did not take of input just read; a connection reads only once it holds
// no input, so nothing held is overwritten.
void hold(Connection& c, std::string_view rest) {
    c.stash.assign(rest);
    c.stash_from = 0;
}

std::unique_ptr<Job> lendJob() {
    auto& spare = local().spare_jobs;
    if (spare.empty()) return std::make_unique<Job>();
    std::unique_ptr<Job> job = std::move(spare.back());
    spare.pop_back();
    return job;
}

void returnJob(ServerCore& core, std::unique_ptr<Job> job) {
    job->out.clear();
    recycle(core, job->out);
    recycle(core, job->ctx.ResponseBody());
    auto& spare = local().spare_jobs;
    if (spare.size() < kSpareJobs) spare.push_back(std::move(job));
}

// Writes what the socket takes without waiting; nullopt when the connection is broken.
std::optional<std::size_t> writeNow(Connection& c, std::string_view out) {
    std::size_t off = 0;
    while (off < out.size()) {
        asio::error_code ec;
        off += c.socket.write_some(asio::buffer(out.data() + off, out.size() - off), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (ec) return std::nullopt;
    }
    return off;
}

void waitForRequest(Owned c);
void goOn(Owned c);

void drain(Owned c) {
    c->loop.deadlines.Expect(c->watch, c->core.settings.read_timeout, false);
    Connection& r = *c;
    common::AsyncWaitReadable(
        r.socket, r.drained, [c = std::move(c)](const asio::error_code& ec) mutable {
            if (ec) return;
            c->loop.deadlines.Pause(c->watch);
            char* in = local().in.get();
            for (;;) {
                asio::error_code read_ec;
                std::size_t got = c->socket.read_some(asio::buffer(in, kThreadRead), read_ec);
                if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) break;
                if (read_ec) return;                             // the peer has closed too
                c->lingered += static_cast<std::uint32_t>(got);  // got <= kThreadRead
                if (c->lingered > kLingerMax) return;
            }
            c->drained = true;
            drain(std::move(c));
        });
}

// Closes after a final reply without losing it: closing a socket with unread input makes the
// kernel send a reset, which can destroy the reply before the peer reads it. So send FIN
// first and read what the peer still sends until it closes too.
void linger(Owned c) {
    c->parser.reset();
    c->SetBusy(false);
    c->lingering = true;
    asio::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) drain(std::move(c));
}

// Each piece the peer takes renews the write deadline: only a reply that stops moving is cut.
void writePending(Owned c) {
    settle(*c);
    c->loop.deadlines.Expect(c->watch, c->core.settings.write_timeout, true);
    std::string_view rest = c->pending.rest();
    Connection& r = *c;
    r.socket.async_write_some(
        asio::buffer(rest.data(), rest.size()),
        [c = std::move(c)](const asio::error_code& ec, std::size_t n) mutable {
            if (ec) return;
            c->pending.Advance(n);
            if (!c->pending.empty()) return writePending(std::move(c));
            c->loop.deadlines.Pause(c->watch);
            c->pending.Clear();
            local().out.clear();
            goOn(std::move(c));
        });
}

// Writes out, or starts writing what the socket does not take at once; false when the
// connection is done with for now (broken, or waiting for the write).
bool flush(Owned& c, std::string& out) {
    std::optional<std::size_t> written = writeNow(*c, out);
    if (!written) {
        c.reset();
        return false;
    }
    if (*written < out.size()) {
        c->pending.Assign(std::string_view(out).substr(*written));
        recycle(c->core, out);
        writePending(std::move(c));
        return false;
    }
    out.clear();
    recycle(c->core, out);
    return true;
}

// The request is answered: its reply joins those before it, in the thread's buffer.
void answered(Owned c, bool close) {
    Connection& r = *c;
    std::string& out = local().out;
    out.swap(r.job->out);
    const Context& ctx = r.job->ctx;
    // During a graceful stop each request is the connection's last.
    close =
        close || !r.parser->request().keep_alive || !r.core.settings.keep_alive || r.loop.stopping;
    HttpDate date;
    AppendReply(out, ctx.reply(), dateText(r.loop, date), ctx.KnownMethod() == Method::kHead,
                close);
    r.closing = close;
    if (ServeObserver* observer = r.core.settings.observer) {
        observer->RequestFinished(ctx.RoutePattern(), ctx.Method(), ctx.StatusCode(),
                                  std::chrono::steady_clock::now() - r.job->started);
    }
    returnJob(r.core, std::move(r.job));
    r.parser->Reset();
    goOn(std::move(c));
}

// Runs the request that waits in the parser as a coroutine on the connection's loop. The
// connection has nothing else under way meanwhile, and goes on from the completion; the replies
// so far wait in the job, since the thread's buffer is another connection's during a suspension.
void spawn(Owned c) {
    Connection& r = *c;
    r.job = lendJob();
    r.job->out.swap(local().out);
    Context& ctx = r.job->ctx;
    if (ServeObserver* observer = r.core.settings.observer) {
        observer->RequestStarted();
        r.job->started = std::chrono::steady_clock::now();
    }
    const Request& request = r.parser->request();
    ctx.Begin(request, r.ip.data(), &r.core.routes, &r.core.settings.error_handler);
    if (!bodyAccepted(r.core.settings, request)) {
        (void)WriteErrorReply(
            ctx, common::MakeError(common::ErrorCode::kBadRequest, std::string(kMultipartRefused)));
        return answered(std::move(c), true);
    }
    asio::co_spawn(
        r.socket.get_executor(), RunRequest(ctx),
        [c = std::move(c)](const std::exception_ptr&) mutable { answered(std::move(c), false); });
}

// Goes on after a step, with the replies not yet written in the thread's buffer: serves the
// request that waits in the parser, else parses on through held input; then writes what is due
// and waits for the peer.
void goOn(Owned c) {
    std::string& out = local().out;
    for (;;) {
        if (ready(*c)) return spawn(std::move(c));
        if (c->closing || !holdsInput(*c)) break;
        if (out.size() >= kFlushAt && !flush(c, out)) return;
        lendParser(*c);
        c->stash_from += consume(*c, std::string_view(c->stash).substr(c->stash_from), out);
        if (!holdsInput(*c)) {
            std::string().swap(c->stash);
            c->stash_from = 0;
        }
    }
    if (!flush(c, out)) return;
    if (c->closing) return linger(std::move(c));
    if (!c->eof) waitForRequest(std::move(c));
}

void onReadable(Owned c) {
    c->SetBusy(true);
    c->loop.deadlines.Pause(c->watch);
    ThreadState& t = local();
    t.out.clear();
    lendParser(*c);
    c->drained = false;
    for (;;) {
        asio::error_code ec;
        std::size_t got = c->socket.read_some(asio::buffer(t.in.get(), kThreadRead), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            c->drained = true;
            break;
        }
        if (ec) {
            c->eof = true;  // answer what arrived complete, then close
            break;
        }
        std::string_view input(t.in.get(), got);
        std::size_t used = consume(*c, input, t.out);
        // The input after a complete request waits for it; after a refusal it is dropped.
        if (used < got && !c->closing) hold(*c, input.substr(used));
        // A short read took all the kernel had.
        c->drained = got < kThreadRead;
        if (c->drained || c->closing || ready(*c)) break;
    }
    goOn(std::move(c));
}

// True when the peer has sent bytes that nothing has read yet.
bool inputWaits(Connection& c) {
    asio::error_code ec;
    std::size_t n = c.socket.available(ec);
    return !ec && n > 0;
}

// A connection between requests waits without a deadline unless the server sets an idle one:
// idle keep-alive connections stay open as long as the peer likes. Once a request has begun,
// its next bytes must come in time.
void waitForRequest(Owned c) {
    settle(*c);
    if (c->parser) {
        c->SetBusy(true);
        c->loop.deadlines.Expect(c->watch, c->core.settings.read_timeout, false);
    } else {
        c->loop.deadlines.Expect(c->watch, c->core.settings.idle_timeout, false);
        // A request that arrives during a stop is served, its reply closing; with nothing
        // arrived, the connection is idle and closes now.
        if (c->loop.stopping && !inputWaits(*c)) return;
        c->SetBusy(c->loop.stopping);
    }
    Connection& r = *c;
    common::AsyncWaitReadable(r.socket, r.drained,
                              [c = std::move(c)](const asio::error_code& ec) mutable {
                                  if (!ec) onReadable(std::move(c));
                              });
}

}  // namespace

void ServeConnection(ServerCore& core, LoopState& loop, tcp::socket socket) {
    asio::error_code ec;
    socket.non_blocking(true, ec);
    if (!ec) socket.set_option(tcp::no_delay(true), ec);
    auto c = std::make_unique<Connection>(core, loop, std::move(socket));
    if (!ec) waitForRequest(std::move(c));
}

void StopConnections(LoopState& loop) {
    loop.stopping = true;
    for (ConnectionLink* link = loop.connections; link != nullptr; link = link->next) {
        auto& c = static_cast<Connection&>(*link);
        if (c.busy || c.lingering) continue;
        if (inputWaits(c)) {
            c.SetBusy(true);  // its readiness handler is due and will serve it
            continue;
        }
        // Its wait ends cancelled and lets go of the connection, which leaves the list then.
        asio::error_code ignored;
        c.socket.close(ignored);
    }
    loop.begun.store(loop.busy.load(std::memory_order_relaxed), std::memory_order_relaxed);
    loop.stop_seen.store(true, std::memory_order_release);
}

void CloseConnections(LoopState& loop) {
    for (ConnectionLink* link = loop.connections; link != nullptr; link = link->next) {
        auto& c = static_cast<Connection&>(*link);
        c.loop.deadlines.Leave(c.watch);
        asio::error_code ignored;
        c.socket.close(ignored);
    }
}

void RefuseConnection(LoopState& loop, tcp::socket socket) {
    loop.held.fetch_sub(1, std::memory_order_relaxed);
    Reply reply;
    reply.status = 503;
    reply.content_type = "text/plain";
    reply.body = kOverLimit;
    std::string out;
    HttpDate date;
    AppendReply(out, reply, dateText(loop, date), false, true);
    asio::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(out), ec);
    socket.close(ec);
}

}  // namespace httpserver
