#include "httpserver/app.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/terminal.h"
#include "httpserver/banner.h"
#include "httpserver/listen_address.h"
#include "httpserver/net/server.h"

#ifndef QUARN_VERSION
#define QUARN_VERSION "0.0.0"
#endif

namespace httpserver {

namespace {

// A stop is over once every loop has heard of it and has nothing left under way.
bool settled(const StopProgress& p) { return p.reached_every_loop && p.busy == 0; }

std::size_t finished(const StopProgress& p) { return p.begun >= p.busy ? p.begun - p.busy : 0; }

// Drives a graceful stop from Listen's thread, which has nothing else to do: the first signal
// begins it, a second one or the time limit cuts it off.
class GracefulStop final {
public:
    GracefulStop(asio::io_context& control,
                 asio::signal_set& signals,
                 Server& server,
                 std::chrono::milliseconds limit,
                 const std::function<void()>& on_begin)
        : signals_(signals), server_(server), limit_(limit), on_begin_(on_begin), poll_(control) {
        waitForSignal();
    }

    StopOutcome outcome() const { return outcome_; }

private:
    static constexpr std::chrono::milliseconds kPoll{10};

    void waitForSignal() {
        signals_.async_wait([this](const asio::error_code& ec, int sig) {
            if (ec) return;
            if (sig == SIGHUP) return ignoreHangUp();
            if (begun_) return cutOff(server_.Progress());
            begin();
        });
    }

    // There is nothing to reload: settings are read once, and a restart applies new ones. A
    // terminal that closes, or an operator used to other servers, must not end the process.
    void ignoreHangUp() {
        common::LogLine(
            "SIGHUP ignored: settings are read only at start; restart to apply new ones");
        waitForSignal();
    }

    void begin() {
        begun_ = true;
        deadline_ = std::chrono::steady_clock::now() + limit_;
        if (on_begin_) on_begin_();
        server_.BeginStop();
        waitForSignal();
        poll();
    }

    void poll() {
        StopProgress p = server_.Progress();
        if (p.reached_every_loop) logBegin(p.begun);
        if (settled(p)) return finish(p);
        if (std::chrono::steady_clock::now() >= deadline_) return cutOff(p);
        poll_.expires_after(kPoll);
        poll_.async_wait([this](const asio::error_code& ec) {
            if (!ec) poll();
        });
    }

    void logBegin(std::size_t in_progress) {
        if (logged_begin_) return;
        logged_begin_ = true;
        common::LogLine("graceful stop: no new connections, " + std::to_string(in_progress) +
                        " requests in progress (limit " +
                        std::to_string(std::chrono::ceil<std::chrono::seconds>(limit_).count()) +
                        " s)");
    }

    void logEnd() const {
        common::LogLine("graceful stop: " + std::to_string(outcome_.finished) +
                        " requests finished, " + std::to_string(outcome_.cut_off) + " cut off");
    }

    void finish(const StopProgress& p) {
        signals_.cancel();
        poll_.cancel();
        outcome_.finished = finished(p);
        server_.FinishStop();
        logEnd();
    }

    void cutOff(const StopProgress& p) {
        // A loop that has not heard of the stop yet is counted by what it has under way.
        logBegin(p.reached_every_loop ? p.begun : p.busy);
        if (p.busy == 0) return finish(p);
        outcome_.finished = finished(p);
        outcome_.cut_off = p.busy;
        logEnd();
        // Ending here rather than unwinding: a request cut off may hold its loop's thread in
        // a call that never returns, and its suspended coroutine frame points into clients
        // that main owns; joining the one or destroying the other could hang or touch freed
        // memory. The kernel closes every socket, which is all the peers need to see.
        std::fflush(stdout);
        _exit(1);
    }

    asio::signal_set& signals_;
    Server& server_;
    std::chrono::milliseconds limit_;
    const std::function<void()>& on_begin_;
    asio::steady_timer poll_;
    std::chrono::steady_clock::time_point deadline_;
    bool begun_ = false;
    bool logged_begin_ = false;
    StopOutcome outcome_;
};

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

common::Status App::Reserve(std::string_view address) {
    common::Result<asio::ip::tcp::endpoint> where = ParseApiEndpoint(address);
    if (!where.ok()) return where.error();
    common::Status bound = server_->Bind(*where);
    if (!bound.ok()) return common::MakeError("failed to listen: " + bound.error().message);
    return common::Ok();
}

common::Status App::Start(std::string_view address) {
    common::Result<asio::ip::tcp::endpoint> where = ParseApiEndpoint(address);
    if (!where.ok()) return where.error();
    common::Status started = Start(*where);
    if (!started.ok()) return common::MakeError("failed to listen: " + started.error().message);
    return common::Ok();
}

common::Status App::Start(const asio::ip::tcp::endpoint& where) {
    if (started_) return common::MakeError("already serving");
    if (stopped_) return common::MakeError("stopped");
    common::Status started = server_->Start(where);
    if (!started.ok()) return started;
    started_ = true;
    return common::Ok();
}

common::Result<StopOutcome> App::Listen(std::string_view address) {
    // The handlers go in before the banner, so a signal sent once it shows is always caught.
    asio::io_context control;
    asio::signal_set signals(control);
    asio::error_code ec;
    signals.add(SIGTERM, ec);
    if (!ec) signals.add(SIGINT, ec);
    if (!ec) signals.add(SIGHUP, ec);
    if (ec) return common::MakeError("failed to listen: " + ec.message());
    common::Status started = Start(address);
    if (!started.ok()) return started.error();
    common::Result<ListenAddress> a = ParseListenAddress(address, true);
    BannerInfo info{"quarn-api", QUARN_VERSION,  a->host,
                    port(),      HandlerCount(), static_cast<long>(getpid())};
    std::string banner = RenderBanner(info, common::WantsColour(STDOUT_FILENO));
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
    if (on_serving_) on_serving_();
    GracefulStop stop(control, signals, *server_, settings_.shutdown_timeout, on_stop_begin_);
    control.run();
    stopped_ = true;
    return stop.outcome();
}

std::uint16_t App::port() const { return server_->port(); }

std::size_t App::connections() const { return server_->connections(); }

std::size_t App::watched() const { return server_->watched(); }

StopOutcome App::StopGracefully() {
    if (!started_ || stopped_) {
        Stop();
        return {};
    }
    stopped_ = true;
    server_->BeginStop();
    auto deadline = std::chrono::steady_clock::now() + settings_.shutdown_timeout;
    StopProgress p = server_->Progress();
    while (!settled(p) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p = server_->Progress();
    }
    StopOutcome outcome{.finished = finished(p), .cut_off = settled(p) ? 0 : p.busy};
    if (settled(p)) {
        server_->FinishStop();
    } else {
        server_->Stop();
    }
    return outcome;
}

void App::Stop() {
    stopped_ = true;
    server_->Stop();
}

}  // namespace httpserver
