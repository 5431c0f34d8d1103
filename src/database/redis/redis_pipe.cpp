#include "database/redis/redis_pipe.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/asio_timer.h"
#include "database/redis/conn_fault.h"
#include "database/redis/redis_client.h"

namespace database {

// One command in flight, shared by its caller and the reader, which may outlive each other.
struct RedisPipe::Pending {
    explicit Pending(const asio::any_io_executor& executor) : timer(executor) {}

    asio::steady_timer timer;  // cancelled once the outcome is in
    std::optional<PipedReply> outcome;
    bool abandoned = false;  // its caller stopped waiting; a reply is dropped
};

// Shared by the pipe, its reader and the callers waiting on it, so that none of them depends on
// another's lifetime.
struct RedisPipe::State {
    State(const asio::any_io_executor& e, RedisPool& p) : executor(e), pool(&p) {}

    asio::any_io_executor executor;
    RedisPool* pool;  // null once the pipe is gone: the connection is then closed, not given back
    std::unique_ptr<RedisConn> conn;
    std::deque<std::shared_ptr<Pending>> in_flight;  // in the order their commands went out
    std::string unsent;                              // commands behind a write under way
    std::string sending;  // what the write under way sends; it and `unsent` keep their room
    bool writing = false;
    bool reading = false;
    std::optional<common::Error> failure;     // why the connection was given up, when it was
    std::optional<common::Error> read_error;  // how the connection failed the reader, if it did
    bool connecting = false;                  // a caller is getting the connection to share
    std::vector<std::shared_ptr<asio::steady_timer>> awaiting;  // callers waiting for it
};

RedisPipe::RedisPipe(const asio::any_io_executor& executor, RedisPool& pool)
    : state_(std::make_shared<State>(executor, pool)) {}

RedisPipe::~RedisPipe() {
    state_->pool = nullptr;
    if (state_->conn) {
        if (!state_->failure) state_->failure = common::MakeError("redis: client closed");
        state_->conn->Abort("client closed");
    }
}

bool RedisPipe::Joinable(std::uint64_t generation) const {
    const State& s = *state_;
    return s.conn && !s.conn->Broken() && !s.failure && s.conn->Generation() == generation &&
           s.in_flight.size() < kMaxInFlight;
}

bool RedisPipe::Holding() const { return state_->conn != nullptr; }

std::uint64_t RedisPipe::Generation() const {
    return state_->conn ? state_->conn->Generation() : 0;
}

void RedisPipe::Adopt(std::unique_ptr<RedisConn> conn) {
    state_->conn = std::move(conn);
    state_->failure.reset();
}

bool RedisPipe::Connecting() const { return state_->connecting; }

asio::awaitable<void> RedisPipe::AwaitConnection() {
    std::shared_ptr<State> state = state_;
    auto woken = std::make_shared<asio::steady_timer>(state->executor,
                                                      asio::steady_timer::time_point::max());
    state->awaiting.push_back(woken);
    std::error_code ec;
    co_await woken->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

RedisPipe::Getting::Getting(RedisPipe& pipe) : state_(pipe.state_) { state_->connecting = true; }

RedisPipe::Getting::~Getting() {
    state_->connecting = false;
    for (const std::shared_ptr<asio::steady_timer>& w : std::exchange(state_->awaiting, {})) {
        common::CancelTimer(*w);
    }
}

asio::awaitable<PipedReply> RedisPipe::Run(std::string_view command, Duration limit) {
    std::shared_ptr<State> state = state_;
    auto pending = std::make_shared<Pending>(state->executor);
    pending->timer.expires_after(limit);
    state->in_flight.push_back(pending);
    state->unsent.append(command);
    if (!state->reading) {
        state->reading = true;
        asio::co_spawn(state->executor, read(state), asio::detached);
    }
    // The first caller to find no write under way sends what the others add meanwhile too.
    if (!state->writing) co_await write(state);
    if (!pending->outcome) {
        std::error_code ec;
        co_await pending->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (std::optional<PipedReply>& outcome = pending->outcome; outcome.has_value()) {
        co_return std::move(outcome).value();
    }
    pending->abandoned = true;
    ConnFault timed_out;
    common::Error error = timed_out.Fail(ConnFault::Kind::kNetwork, kReadTimeout);
    // With nobody left waiting on it, the connection is given up, as one of one's own would be
    // once its read ran out: what the server still owes may never come.
    bool anyone_waits = std::any_of(state->in_flight.begin(), state->in_flight.end(),
                                    [](const auto& p) { return !p->abandoned; });
    if (!anyone_waits && state->conn && !state->failure) {
        state->failure = error;
        state->conn->Abort(kReadTimeout);
    }
    co_return PipedReply{std::move(error), true};
}

asio::awaitable<void> RedisPipe::write(std::shared_ptr<State> state) {
    state->writing = true;
    while (!state->unsent.empty() && !state->failure && !state->read_error) {
        state->sending.clear();
        std::swap(state->sending, state->unsent);
        common::Status sent = co_await state->conn->Send(state->sending);
        // A write cut short by the reader's own failure reports that failure, not its own.
        if (!sent.ok() && !state->read_error && !state->failure) state->failure = sent.error();
        if (!sent.ok()) state->conn->Abort("write failed");
    }
    state->unsent.clear();
    state->writing = false;
    settle(*state);
}

asio::awaitable<void> RedisPipe::read(std::shared_ptr<State> state) {
    while (!state->in_flight.empty() && !state->failure) {
        bool stopped = false;
        common::Result<RespValue> reply = co_await state->conn->ReadNext(stopped);
        if (!reply.ok()) {
            // Whoever stopped the read says why; a failure of the connection itself is the
            // reader's to tell, and ends the write that may be under way.
            if (!stopped && !state->failure) state->read_error = reply.error();
            state->conn->Abort("read failed");
            break;
        }
        std::shared_ptr<Pending> p = std::move(state->in_flight.front());
        state->in_flight.pop_front();
        if (p->abandoned) continue;
        p->outcome = PipedReply{std::move(reply), false};
        common::CancelTimer(p->timer);
    }
    state->reading = false;
    settle(*state);
}

// Once neither the reader nor a writer runs any more: after a failure every command still in
// flight fails alike; then the connection, now free, goes back to the pool.
void RedisPipe::settle(State& state) {
    if (state.reading || state.writing) return;
    const std::optional<common::Error>& failed = state.failure ? state.failure : state.read_error;
    if (failed.has_value()) {
        const common::Error& error = failed.value();
        const bool network = state.conn->Retriable();
        for (const std::shared_ptr<Pending>& p : state.in_flight) {
            if (p->abandoned) continue;
            p->outcome = PipedReply{error, network};
            common::CancelTimer(p->timer);
        }
        state.in_flight.clear();
    }
    if (!state.in_flight.empty()) return;
    std::unique_ptr<RedisConn> conn = std::move(state.conn);
    state.failure.reset();
    state.read_error.reset();
    if (state.pool != nullptr && conn) state.pool->Release(std::move(conn));
}

}  // namespace database
