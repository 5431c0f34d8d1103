/*
 * Runs Redis commands as coroutines on one event loop, over a bounded pool whose callers queue
 * when nothing is free. A command is encoded once, then tried until it succeeds or the retry rules
 * give up. Each try takes a ready connection or the right to open one, makes the roundtrip and
 * gives back what it took. Giving back is also what serves the queue, so a successful Acquire must
 * be paired with one Release. The target, which other loops may share, supplies the options, the
 * primary's address and the generation stamped on each connection.
 */
#include "database/redis/async_client.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "common/asio_timer.h"
#include "database/redis/sentinel.h"

namespace database {

namespace {

std::string encode(std::span<const std::string_view> args) {
    std::string command;
    AppendCommand(command, args);
    return command;
}

// The inner awaitable is a by-value parameter, so this frame owns it until it has been awaited.
asio::awaitable<common::Status> asStatus(asio::awaitable<common::Result<RespValue>> reply) {
    co_return AsStatus(co_await std::move(reply));
}

asio::awaitable<common::Result<std::optional<std::string>>> asText(
    asio::awaitable<common::Result<RespValue>> reply) {
    co_return AsText(co_await std::move(reply));
}

// `command` names a literal, which lives as long as the program.
asio::awaitable<common::Result<std::int64_t>> asCount(
    asio::awaitable<common::Result<RespValue>> reply, std::string_view command) {
    co_return AsCount(co_await std::move(reply), command);
}

}  // namespace

// A caller in line for a connection. It lives in the caller's coroutine frame and stays on the
// pool's list until it is gone, handed something or not, so that either side may go first.
struct AsyncRedisPool::Waiter {
    explicit Waiter(AsyncRedisPool& owner) : pool(&owner), timer(owner.executor_) {
        place = pool->waiters_.insert(pool->waiters_.end(), this);
        ++pool->queued_;
        pool->publish();
    }
    // A frame destroyed while it waits (its loop shutting down) leaves the line, and gives back
    // what it was handed and never took.
    ~Waiter() {
        // A pool destroyed first has cleared this pointer, and its list and counters must not be
        // touched.
        if (pool == nullptr) return;
        pool->waiters_.erase(place);
        // Release already took a served waiter off queued_, so only an unserved one is subtracted
        // here.
        if (!handed) {
            --pool->queued_;
            pool->publish();
        } else if (!taken) {
            // After kNewSlot `conn` is empty, and releasing it gives back the slot itself.
            pool->Release(std::move(conn));
        }
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    AsyncRedisPool* pool;  // null once the pool is gone
    asio::steady_timer timer;
    // A list iterator stays valid while other waiters come and go, so leaving needs no search.
    std::list<Waiter*>::iterator place;
    std::optional<PoolTake> handed;  // what the pool gave it, once it has
    std::unique_ptr<AsyncRedisConn> conn;
    bool taken = false;  // the caller has what it was handed
};

AsyncRedisPool::AsyncRedisPool(const asio::any_io_executor& executor,
                               std::size_t max_open,
                               Clock::duration wait,
                               Clock::duration idle_limit,
                               const std::atomic<std::uint64_t>* generation)
    : executor_(executor), wait_(wait), ledger_(max_open, idle_limit, generation) {}

AsyncRedisPool::~AsyncRedisPool() {
    // Suspended frames may be destroyed after the pool; without this their destructors would reach
    // into freed memory.
    for (Waiter* waiter : waiters_) waiter->pool = nullptr;
}

asio::awaitable<PoolTake> AsyncRedisPool::Acquire(std::unique_ptr<AsyncRedisConn>& out) {
    // While anyone waits, a newcomer queues behind them: whatever frees up goes to the first.
    if (queued_ == 0) {
        PoolTake take = ledger_.TryTake(out, Clock::now());
        publish();  // taking may also have closed idle connections gone stale
        if (take != PoolTake::kNone) co_return take;
    }
    Waiter waiter(*this);
    // Nothing suspends between joining the line and starting this wait, so on this single loop no
    // Release can slip in between.
    waiter.timer.expires_after(wait_);
    std::error_code ec;
    co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Handed something, even if the wait ran out in the same moment: it is ours.
    if (!waiter.handed) co_return PoolTake::kNone;
    // Without this mark the waiter's destructor would release the slot that the caller is about to
    // use.
    waiter.taken = true;
    out = std::move(waiter.conn);
    co_return *waiter.handed;
}

void AsyncRedisPool::Release(std::unique_ptr<AsyncRedisConn> conn) {
    auto now = Clock::now();
    // Whatever the ledger passes back is destroyed on return, after the waiters are served and the
    // figures published.
    std::unique_ptr<AsyncRedisConn> closing = ledger_.Put(std::move(conn), now);
    // Those handed something already sit at the front until they wake; skip past them.
    for (auto it = waiters_.begin(); it != waiters_.end() && queued_ > 0; ++it) {
        Waiter* waiter = *it;
        if (waiter->handed) continue;
        std::unique_ptr<AsyncRedisConn> next;
        PoolTake take = ledger_.TryTake(next, now);
        // Nothing is left to give, and everyone further back came later. With two waiting and one
        // connection returned, the first gets it, queued_ drops from 2 to 1, and the second stays.
        if (take == PoolTake::kNone) break;
        waiter->handed = take;
        waiter->conn = std::move(next);
        --queued_;
        // The waiter wakes through its timer and looks at `handed`, not the error code, so an
        // early cancel and a true expiry take the same path.
        common::CancelTimer(waiter->timer);
    }
    publish();
}

RedisPoolFigures AsyncRedisPool::Figures() const {
    return {open_seen_.load(std::memory_order_relaxed), idle_seen_.load(std::memory_order_relaxed),
            waiting_seen_.load(std::memory_order_relaxed)};
}

void AsyncRedisPool::publish() {
    // Relaxed order is enough, since readers use only the numbers and reach no other data through
    // them.
    open_seen_.store(ledger_.Open(), std::memory_order_relaxed);
    idle_seen_.store(ledger_.IdleCount(), std::memory_order_relaxed);
    waiting_seen_.store(queued_, std::memory_order_relaxed);
}

// Members are initialised in declaration order, so target_ is ready when pool_ reads its options.
// It is also destroyed after pool_, which keeps a pointer to its generation.
AsyncRedisClient::AsyncRedisClient(asio::io_context& loop,
                                   std::shared_ptr<RedisTarget> target,
                                   std::size_t max_open)
    : executor_(loop.get_executor()),
      target_(std::move(target)),
      pool_(executor_,
            max_open,
            target_->options().pool_timeout,
            target_->options().idle_timeout,
            &target_->generation()) {}

AsyncRedisClient::AsyncRedisClient(asio::io_context& loop, const RedisOptions& options)
    : AsyncRedisClient(loop, std::make_shared<RedisTarget>(options), PoolSize(options)) {}

asio::awaitable<common::Result<RespValue>> AsyncRedisClient::Do(
    std::span<const std::string_view> args) {
    // This is a plain function, so encoding happens during the call. The braced lists from Ping,
    // Get and Del may be gone before the returned awaitable first runs.
    return run(encode(args));
}

// The command is held by value in this frame, which lets every attempt borrow the same bytes
// across its suspensions.
asio::awaitable<common::Result<RespValue>> AsyncRedisClient::run(std::string command) {
    for (int retry = 0;; ++retry) {
        if (retry > 0) {
            asio::steady_timer pause(executor_, RetryPause(retry));
            std::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // Cleared for each try, so that one failure's mark does not decide the next.
        bool retriable = false;
        common::Result<RespValue> reply = co_await attempt(command, retriable);
        if (!SendAgain(reply, retriable, retry, target_->options())) co_return reply;
    }
}

asio::awaitable<common::Result<RespValue>> AsyncRedisClient::attempt(const std::string& command,
                                                                     bool& retriable) {
    std::unique_ptr<AsyncRedisConn> conn;
    PoolTake take = co_await pool_.Acquire(conn);
    if (take == PoolTake::kNone) {
        // Nothing has been sent yet, so trying again cannot run the command twice.
        retriable = true;
        co_return common::MakeError(std::string(kPoolTimeout));
    }
    if (take == PoolTake::kNewSlot) {
        auto opened = co_await open(retriable);
        if (!opened.ok()) {
            // An empty release returns the granted slot and lets the next waiter use it; without
            // it the pool would shrink by one with each failed open.
            pool_.Release(nullptr);
            co_return std::move(opened).error();
        }
        conn = std::move(opened).value();
    }
    common::Result<RespValue> reply = co_await conn->Roundtrip(command);
    // An error reply still counts as ok here, because the connection delivered it; FromServer
    // deals with it last.
    bool conn_failed = !reply.ok() && conn->Retriable();
    if (conn_failed) {
        retriable = true;
        pool_.NoteFailure();
    }
    // This must precede Release, which takes the connection and its generation away.
    target_->Judge(conn->Generation(), reply, conn_failed);
    pool_.Release(std::move(conn));
    co_return FromServer(std::move(reply), retriable);
}

asio::awaitable<common::Result<std::unique_ptr<AsyncRedisConn>>> AsyncRedisClient::open(
    bool& retriable) {
    const RedisOptions& options = target_->options();
    RedisPrimary primary = target_->Current();
    // The Sentinels are asked only when no address is known, so opening normally costs no extra
    // lookup.
    if (!primary.where.ok() && target_->ViaSentinels()) {
        auto found = co_await FindPrimaryAsync(options);
        if (!found.ok()) {
            retriable = true;
            co_return std::move(found).error();
        }
        primary = target_->Learn(std::move(found).value());
    }
    if (!primary.where.ok()) co_return std::move(primary.where).error();
    auto conn = co_await AsyncRedisConn::Dial(*primary.where, options.connect_timeout,
                                              options.read_timeout, options.write_timeout);
    if (!conn.ok()) {
        retriable = true;
        pool_.NoteFailure();
        // The generation read with the address is passed, as the shared target may have moved on
        // while this coroutine was suspended.
        target_->Forget(primary.generation);
        co_return std::move(conn).error();
    }
    (*conn)->SetGeneration(primary.generation);
    if (auto st = co_await handshake(**conn); !st.ok()) {
        // The connection's own fault decides whether to retry, and unlike a failed dial this does
        // not forget the primary.
        retriable = (*conn)->Retriable();
        co_return std::move(st).error();
    }
    if (target_->ViaSentinels()) {
        // A server demoted by a failover can still accept connections, so its role is checked
        // before any command uses it.
        common::Status st = co_await checkRole(**conn, *primary.where);
        if (!st.ok()) {
            // Whatever went wrong, the Sentinels are asked again on the next try.
            retriable = true;
            target_->Forget(primary.generation);
            co_return std::move(st).error();
        }
    }
    co_return std::move(conn);
}

asio::awaitable<common::Status> AsyncRedisClient::checkRole(AsyncRedisConn& conn,
                                                            const HostPort& where) {
    // Roundtrip takes only a view, so the text needs a local that lives across the suspension.
    std::string command = RoleCommand();
    auto role = co_await conn.Roundtrip(command);
    if (!role.ok()) co_return std::move(role).error();
    co_return CheckRole(*role, where);
}

asio::awaitable<common::Status> AsyncRedisClient::handshake(AsyncRedisConn& conn) {
    Greeting greeting(*target_);
    while (!greeting.Done()) {
        if (auto st = co_await conn.Send(greeting.Bytes()); !st.ok()) co_return st;
        // Every reply of a batch must be read before the next is sent. One left over would be
        // taken as the answer to a later command.
        for (int n = greeting.Replies(); n > 0; --n) {
            auto reply = co_await conn.Read();
            if (!reply.ok()) co_return std::move(reply).error();
            if (auto st = greeting.Take(*reply); !st.ok()) co_return st;
        }
    }
    co_return common::Ok();
}

asio::awaitable<common::Status> AsyncRedisClient::Ping() { return asStatus(Do({"ping"})); }

asio::awaitable<common::Status> AsyncRedisClient::Set(std::string_view key,
                                                      std::string_view value,
                                                      std::chrono::seconds ttl) {
    return asStatus(run(SetCommand(key, value, ttl)));
}

asio::awaitable<common::Result<std::optional<std::string>>> AsyncRedisClient::Get(
    std::string_view key) {
    return asText(Do({"get", key}));
}

asio::awaitable<common::Result<std::int64_t>> AsyncRedisClient::Del(std::string_view key) {
    return asCount(Do({"del", key}), "DEL");
}

asio::awaitable<common::Result<std::int64_t>> AsyncRedisClient::DelIfEqual(std::string_view key,
                                                                           std::string_view value) {
    // The comparison and the removal travel as one EVAL, so no other client can change the value
    // between them.
    return asCount(run(DelIfEqualCommand(key, value)), "EVAL");
}

}  // namespace database
