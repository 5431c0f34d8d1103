/*
 * Sends Redis commands from coroutines over pooled connections, trying again where the retry rules
 * allow. A command is encoded once; each try then goes through the pipe shared by its loop's
 * commands, or over a connection taken for it alone. The pool keeps its ledger and its line of
 * waiters under one mutex, and each release serves the line in order. A target, which clients may
 * share, knows the server's address and a generation number that is stamped on new connections, so
 * a failure can be tied to the address it came from. A granted slot must go back through Release
 * even when opening fails.
 */
#include "database/redis/redis_client.h"

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>

#include "common/asio_timer.h"
#include "common/per_loop.h"
#include "database/redis/commands.h"
#include "database/redis/conn_fault.h"
#include "database/redis/greeting.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_target.h"
#include "database/redis/replies.h"
#include "database/redis/retry_rules.h"
#include "database/redis/sentinel.h"

namespace database {

namespace {

std::string encode(std::span<const std::string_view> args) {
    std::string command;
    AppendCommand(command, args);
    return command;
}

// The awaitable is taken by value so that it lives in this coroutine's frame until the reply is
// in.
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

// A caller in line for a connection, shared between its coroutine and whichever loop hands it
// one. Its timer is touched only on its own loop: a hand-over from another loop posts the wake-up
// there.
struct RedisPool::Waiter {
    Waiter(RedisPool& owner, asio::io_context& io, std::size_t on_loop)
        : pool(&owner), timer(io), loop(on_loop) {}

    RedisPool* pool;  // null once the pool is gone, which happens only while no loop runs
    asio::steady_timer timer;
    // Index into the pool's loops. Release may run on another loop, and uses this to take from the
    // ledger on behalf of the waiter's own.
    const std::size_t loop;
    // Guarded by the pool's lock.
    std::list<std::shared_ptr<Waiter>>::iterator place;
    // True exactly while `place` points into the pool's line. Whoever takes the waiter out clears
    // it, so it is erased only once.
    bool listed = true;
    std::optional<PoolTake> handed;  // what the pool gave it, once it has
    // Filled together with `handed` for an idle connection; stays null when only the right to open
    // one was granted.
    std::unique_ptr<RedisConn> conn;
    bool taken = false;  // the caller has what it was handed
};

// A waiter's hold on its place in line, in its coroutine frame: however the frame ends, the
// waiter leaves the line and gives back what it was handed and never took.
class RedisPool::Ticket final {
public:
    explicit Ticket(std::shared_ptr<Waiter> w) : w_(std::move(w)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    // Still in line, as after a time-out, the waiter is just erased. Handed something it never
    // claimed, it passes that on through Release. Once claimed, nothing is left to do.
    ~Ticket() {
        RedisPool* pool = w_->pool;
        if (pool == nullptr) return;
        std::unique_ptr<RedisConn> unclaimed;
        {
            std::lock_guard lock(pool->mu_);
            if (w_->listed) {
                pool->waiters_.erase(w_->place);
                w_->listed = false;
                pool->publishLocked();
                return;
            }
            if (!w_->handed || w_->taken) return;
            w_->taken = true;
            unclaimed = std::move(w_->conn);
        }
        // Release locks the same mutex, which is not recursive, so the block above has to end
        // first. A null pointer here stands for a granted slot and gives that slot back.
        pool->Release(std::move(unclaimed));
    }

    // What the wait brought, if anything was handed over.
    std::optional<PoolTake> Claim(std::unique_ptr<RedisConn>& out) {
        RedisPool* pool = w_->pool;
        if (pool == nullptr) return std::nullopt;
        std::lock_guard lock(pool->mu_);
        // A Release on another loop may hand something over right after this check. It is not
        // lost: the destructor finds it untaken and returns it.
        if (!w_->handed) return std::nullopt;
        w_->taken = true;
        out = std::move(w_->conn);
        return w_->handed;
    }

private:
    std::shared_ptr<Waiter> w_;
};

// The loops are copied, so the caller's span may point at a temporary. The ledger is built after
// them and reads their number from the copy.
RedisPool::RedisPool(std::span<asio::io_context* const> loops,
                     std::size_t max_open,
                     Clock::duration wait,
                     Clock::duration idle_limit,
                     const std::atomic<std::uint64_t>* generation)
    : loops_(loops.begin(), loops.end()),
      wait_(wait),
      ledger_(max_open, idle_limit, generation, loops_.size()) {}

RedisPool::~RedisPool() {
    // A suspended caller's frame may be destroyed after the pool, together with its io_context.
    // With the link cut, its Ticket returns without touching the pool's lock or list.
    for (const std::shared_ptr<Waiter>& w : waiters_) {
        w->pool = nullptr;
        w->listed = false;
        common::CancelTimer(w->timer);
    }
}

// A loop is recognised by the address of its execution context, and its index is how the ledger
// tells the loops apart.
std::size_t RedisPool::loopOf(const asio::any_io_executor& executor) const {
    return common::LoopIndex(loops_, &asio::query(executor, asio::execution::context));
}

// A connection taken from another loop's idle ones comes over to the caller's.
void RedisPool::adopt(std::unique_ptr<RedisConn>& conn, const asio::any_io_executor& executor) {
    // The contexts are compared rather than the executors, since different executors can belong to
    // one loop. Only a connection from another loop is moved.
    if (&asio::query(conn->Executor(), asio::execution::context) !=
        &asio::query(executor, asio::execution::context)) {
        conn->MoveTo(executor);
    }
}

// Tries the ledger first and joins the line only if that yields nothing. What comes back is owed
// to the pool: a connection or, for kNewSlot, the slot, each returned through Release.
asio::awaitable<PoolTake> RedisPool::Acquire(std::unique_ptr<RedisConn>& out) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const std::size_t loop = loopOf(executor);
    std::shared_ptr<Waiter> waiter;
    PoolTake take = PoolTake::kNone;
    {
        std::lock_guard lock(mu_);
        // While anyone waits, a newcomer queues behind them: whatever frees up goes to the first.
        if (waiters_.empty()) take = ledger_.TryTake(out, Clock::now(), loop);
        // Joining happens under the same lock as the failed try. Otherwise a Release in between
        // would see an empty line, and this caller would sleep while a connection lay idle.
        if (take == PoolTake::kNone) {
            waiter = std::make_shared<Waiter>(*this, *loops_[loop], loop);
            waiter->place = waiters_.insert(waiters_.end(), waiter);
        }
        publishLocked();  // taking may also have closed idle connections gone stale
    }
    // Moving a connection to this loop needs no lock, as the ledger has already given it up.
    if (take != PoolTake::kNone) {
        if (take == PoolTake::kIdle) adopt(out, executor);
        co_return take;
    }
    // Made before the first suspension after joining, so that a frame destroyed in mid-wait still
    // leaves the line.
    Ticket ticket(waiter);
    // Nothing suspends between joining the line and the wait below. With one thread per loop, a
    // cancel posted here by Release therefore runs only once the wait is pending, and cannot come
    // too early.
    waiter->timer.expires_after(wait_);
    std::error_code ec;
    const auto since = Clock::now();
    // Expiry and cancellation both end here without an exception. The error code is not looked at,
    // because only Claim can tell whether something was handed over.
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const std::chrono::nanoseconds waited = Clock::now() - since;
    // Added before the outcome is known, so waits that end in a time-out count as well.
    waited_ns_.fetch_add(waited.count(), std::memory_order_relaxed);
    if (on_wait_) on_wait_(waited);
    // Handed something, even if the wait ran out in the same moment: it is ours.
    std::optional<PoolTake> handed = ticket.Claim(out);
    if (!handed) co_return PoolTake::kNone;
    // Release may have picked a connection idle on a third loop. It is moved here, on the caller's
    // own loop, rather than by the releasing one.
    if (*handed == PoolTake::kIdle) adopt(out, executor);
    co_return *handed;
}

// With two connections in use and callers A and B queued, returning a healthy one puts it in the
// ledger, from which A takes it at once; B then gets kNone and stays first in line. Returning null
// frees a slot instead, and A is told to open a connection.
void RedisPool::Release(std::unique_ptr<RedisConn> conn) {
    auto now = Clock::now();
    // Holds a connection the ledger did not keep, so that it is closed after the lock is gone and
    // other loops do not wait for that.
    std::unique_ptr<RedisConn> closing;
    std::vector<std::shared_ptr<Waiter>> woken;
    {
        std::lock_guard lock(mu_);
        // A bare slot has no executor to ask, so loop 0 is passed for it.
        const std::size_t loop = conn ? loopOf(conn->Executor()) : 0;
        closing = ledger_.Put(std::move(conn), now, loop);
        while (!waiters_.empty()) {
            Waiter& w = *waiters_.front();
            std::unique_ptr<RedisConn> next;
            // Taken for the waiter's loop, not the releasing one, so that a connection already
            // idle on the waiter's loop can be preferred.
            PoolTake take = ledger_.TryTake(next, now, w.loop);
            if (take == PoolTake::kNone) break;
            w.handed = take;
            w.conn = std::move(next);
            w.listed = false;
            // The shared pointer is moved out before the pop, which keeps the waiter that `w`
            // refers to alive.
            woken.push_back(std::move(waiters_.front()));
            waiters_.pop_front();
        }
        publishLocked();
    }
    closing.reset();
    for (std::shared_ptr<Waiter>& w : woken) {
        // The handler shares ownership of the waiter, so its timer still exists even if the
        // caller's frame has ended by the time the handler runs.
        asio::post(w->timer.get_executor(), [w] { common::CancelTimer(w->timer); });
    }
}

std::size_t RedisPool::Open() const {
    std::lock_guard lock(mu_);
    return ledger_.Open();
}

std::size_t RedisPool::Idle() const {
    std::lock_guard lock(mu_);
    return ledger_.IdleCount();
}

std::size_t RedisPool::Waiting() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
}

RedisPoolFigures RedisPool::Figures() const {
    return {.open = open_seen_.load(std::memory_order_relaxed),
            .idle = idle_seen_.load(std::memory_order_relaxed),
            .waiting = waiting_seen_.load(std::memory_order_relaxed),
            .waited = std::chrono::nanoseconds(waited_ns_.load(std::memory_order_relaxed)),
            .retried = retried_.load(std::memory_order_relaxed),
            .timed_out = timed_out_.load(std::memory_order_relaxed),
            .cut = cut_seen_.load(std::memory_order_relaxed)};
}

// Called once for each failed try, the last one included. A command that fails twice and then
// succeeds adds 2 to the retries. Time-outs and failure kinds are told from the message text, so
// rewording an error can change these figures.
void RedisPool::CountFailedTry(const common::Error& error, bool again) {
    if (TimedOut(error.message)) timed_out_.fetch_add(1, std::memory_order_relaxed);
    if (again) retried_.fetch_add(1, std::memory_order_relaxed);
    if (on_failure_) on_failure_(FailureOf(error.message));
}

// The caller holds the mutex. That keeps stores from different loops in order, so an older figure
// cannot overwrite a newer one.
void RedisPool::publishLocked() {
    open_seen_.store(ledger_.Open(), std::memory_order_relaxed);
    idle_seen_.store(ledger_.IdleCount(), std::memory_order_relaxed);
    waiting_seen_.store(waiters_.size(), std::memory_order_relaxed);
    cut_seen_.store(ledger_.Cut(), std::memory_order_relaxed);
}

namespace {

// Whatever is not assigned here stays as the target has it. A new limit has to be added to this
// list, or clients with limits of their own will ignore it.
RedisOptions limitedBy(RedisOptions options, const RedisOptions& limits) {
    options.connect_timeout = limits.connect_timeout;
    options.read_timeout = limits.read_timeout;
    options.write_timeout = limits.write_timeout;
    options.pool_timeout = limits.pool_timeout;
    options.idle_timeout = limits.idle_timeout;
    options.pool_size = limits.pool_size;
    options.max_retries = limits.max_retries;
    return options;
}

std::unique_ptr<RedisPool> poolOfOneLoop(asio::io_context& loop,
                                         std::size_t max_open,
                                         const RedisOptions& options,
                                         const RedisTarget& target) {
    // The one-element array lives until the end of this statement, long enough for the pool to
    // copy it. The pool keeps the address of the target's generation, so the target must outlive
    // it; in RedisClient the target is declared first and destroyed later.
    return std::make_unique<RedisPool>(
        std::span<asio::io_context* const>(std::array<asio::io_context*, 1>{&loop}), max_open,
        options.pool_timeout, options.idle_timeout, &target.generation());
}

}  // namespace

RedisClient::RedisClient(asio::io_context& loop,
                         std::shared_ptr<RedisTarget> target,
                         RedisPool& pool)
    : executor_(loop.get_executor()),
      target_(std::move(target)),
      options_(target_->options()),
      pool_(pool),
      pipe_(executor_, pool_) {}

// Members are initialised in the order they are declared, and each builds on the ones before:
// target, options, own pool, pool reference, pipe. `target` has been moved from by then, hence the
// use of `target_`.
RedisClient::RedisClient(asio::io_context& loop,
                         std::shared_ptr<RedisTarget> target,
                         std::size_t max_open)
    : executor_(loop.get_executor()),
      target_(std::move(target)),
      options_(target_->options()),
      own_pool_(poolOfOneLoop(loop, max_open, options_, *target_)),
      pool_(*own_pool_),
      pipe_(executor_, pool_) {}

RedisClient::RedisClient(asio::io_context& loop, const RedisOptions& options)
    : RedisClient(loop, std::make_shared<RedisTarget>(options), PoolSize(options)) {}

// The pool is sized from the limited options, not from the target's, so `options_` must be ready
// before `own_pool_`.
RedisClient::RedisClient(asio::io_context& loop,
                         std::shared_ptr<RedisTarget> target,
                         const RedisOptions& limits)
    : executor_(loop.get_executor()),
      target_(std::move(target)),
      options_(limitedBy(target_->options(), limits)),
      own_pool_(poolOfOneLoop(loop, PoolSize(options_), options_, *target_)),
      pool_(*own_pool_),
      pipe_(executor_, pool_) {}

// Not a coroutine itself: the arguments are encoded during the call, and the string moves into
// run's frame. The caller's views may therefore end before the result is awaited.
asio::awaitable<common::Result<RespValue>> RedisClient::Do(std::span<const std::string_view> args) {
    return run(encode(args));
}

asio::awaitable<common::Result<RespValue>> RedisClient::run(std::string command, bool replicated) {
    for (int retry = 0;; ++retry) {
        // `retry` is the number of tries that have failed so far. The first goes out at once, the
        // second after RetryPause(1), the third after RetryPause(2).
        if (retry > 0) {
            asio::steady_timer pause(executor_, RetryPause(retry));
            std::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        // Starts afresh for each try, so that a curable failure earlier does not excuse a lasting
        // one now.
        bool retriable = false;
        // Awaited in statements of their own: GCC 12 miscompiles a co_await inside ?:.
        common::Result<RespValue> reply = common::MakeError("redis: nothing sent");
        if (replicated) {
            reply = co_await attemptReplicated(command, retriable);
        } else {
            reply = co_await attempt(command, retriable);
        }
        if (reply.ok()) co_return reply;
        const bool again = SendAgain(reply, retriable, retry, options_);
        // Reported for the final failure too, with `again` false, so it counts as a failed try but
        // not as a retry.
        pool_.CountFailedTry(reply.error(), again);
        if (!again) co_return reply;
    }
}

// Concurrent commands of this loop share one connection, each sent without waiting for the
// replies before it; a command that finds none to share takes one from the pool and shares it.
asio::awaitable<common::Result<RespValue>> RedisClient::attempt(const std::string& command,
                                                                bool& retriable) {
    const std::uint64_t current = target_->generation().load(std::memory_order_relaxed);
    // Another command is already fetching a connection; waiting for it lets both share one instead
    // of opening a second.
    if (!pipe_.Joinable(current) && pipe_.Connecting()) co_await pipe_.AwaitConnection();
    // The generation is read again because it may have moved on during the wait above.
    if (!pipe_.Joinable(target_->generation().load(std::memory_order_relaxed))) {
        std::optional<RedisPipe::Getting> getting;
        // Kept until the end of this block, so it covers both the taking and the Adopt, and it
        // ends on the early returns as well. It is left out when the pipe still holds a connection
        // or another command is fetching one.
        if (!pipe_.Holding() && !pipe_.Connecting()) getting.emplace(pipe_);
        auto own = co_await takeOwn(retriable);
        if (!own.ok()) co_return std::move(own).error();
        // Another caller's connection came first while this one waited, or the last one shared
        // is still winding down: this command has its connection to itself.
        if (pipe_.Holding()) co_return co_await alone(std::move(*own), command, retriable);
        pipe_.Adopt(std::move(*own));
    }
    // Read before suspending: by the time the reply arrives the pipe may carry another connection,
    // and Judge must hear about the one this command used.
    const std::uint64_t generation = pipe_.Generation();
    PipedReply piped = co_await pipe_.Run(command, options_.read_timeout);
    // A lost connection may be cured by another try, and the pool is told of the failure as well
    // as the target.
    if (piped.conn_failed) {
        retriable = true;
        pool_.NoteFailure();
    }
    target_->Judge(generation, piped.reply, piped.conn_failed);
    co_return FromServer(std::move(piped.reply), retriable);
}

asio::awaitable<common::Result<std::unique_ptr<RedisConn>>> RedisClient::takeOwn(bool& retriable) {
    std::unique_ptr<RedisConn> conn;
    PoolTake take = co_await pool_.Acquire(conn);
    // The wait ran out, so no slot was granted and none has to be given back.
    if (take == PoolTake::kNone) {
        retriable = true;
        co_return common::MakeError(std::string(kPoolTimeout));
    }
    if (take == PoolTake::kNewSlot) {
        auto opened = co_await open(retriable);
        if (!opened.ok()) {
            // The granted slot goes back although no connection came of it. Without this, each
            // failed opening would cost the pool one place for good.
            pool_.Release(nullptr);
            co_return std::move(opened).error();
        }
        conn = std::move(opened).value();
    }
    co_return std::move(conn);
}

// The write and the wait go out together; the wait's reply is the count of replicas that have
// every write of the connection so far, so it speaks for this write only on a connection no other
// caller writes to.
asio::awaitable<common::Result<RespValue>> RedisClient::attemptReplicated(
    const std::string& command, bool& retriable) {
    auto own = co_await takeOwn(retriable);
    if (!own.ok()) co_return std::move(own).error();
    std::unique_ptr<RedisConn> conn = std::move(*own);
    // The wait's reply must come well within the read time-out, or a slow replica would look
    // like a lost connection.
    const auto within =
        std::min<std::chrono::milliseconds>(kReplicaWait, options_.read_timeout / 2);
    // One replica is enough. A read time-out of 3000 ms makes the wait 1000 ms, while one of 800
    // ms makes it 400 ms.
    const std::string both = command + WaitCommand(1, within);
    common::Result<RespValue> reply = common::MakeError("redis: nothing sent");
    common::Result<RespValue> replicas = common::MakeError("redis: nothing sent");
    if (auto sent = co_await conn->Send(both); !sent.ok()) {
        reply = std::move(sent).error();
    } else {
        reply = co_await conn->Read();
        // Replies arrive in the order of the commands: the write's first, then the wait's. The
        // second is read even when the first is an error reply from the server, or the
        // connection's next user would take it for its own.
        if (reply.ok()) replicas = co_await conn->Read();
    }
    // A wait that failed leaves the write's fate unknown: the whole fails.
    if (reply.ok() && !replicas.ok()) reply = replicas.error();
    // Goes back before the replicas are counted, because too few of them is no fault of the
    // connection.
    giveBack(std::move(conn), reply, retriable);
    // A write the server refused skips the count, and its error reply is returned below instead.
    if (reply.ok() && replicas.ok() && reply->type != RespType::kError) {
        auto confirmed = AsCount(std::move(replicas), "WAIT");
        if (!confirmed.ok()) co_return std::move(confirmed).error();
        // WAIT answers with the number reached when its time is up, so 0 is an ordinary reply. The
        // caller gets an error then, though the primary has already carried out the write.
        if (*confirmed < 1) {
            co_return common::MakeError("redis: no replica confirmed the write within " +
                                        std::to_string(within.count()) + " ms");
        }
    }
    co_return FromServer(std::move(reply), retriable);
}

asio::awaitable<common::Result<RespValue>> RedisClient::alone(std::unique_ptr<RedisConn> conn,
                                                              const std::string& command,
                                                              bool& retriable) {
    common::Result<RespValue> reply = co_await conn->Roundtrip(command);
    giveBack(std::move(conn), reply, retriable);
    co_return FromServer(std::move(reply), retriable);
}

void RedisClient::giveBack(std::unique_ptr<RedisConn> conn,
                           const common::Result<RespValue>& reply,
                           bool& retriable) {
    // Only a failure that the connection itself marks as retriable counts against it. `retriable`
    // is set here but never cleared.
    const bool conn_failed = !reply.ok() && conn->Retriable();
    if (conn_failed) {
        retriable = true;
        pool_.NoteFailure();
    }
    // Must come before Release, which takes the connection away along with its generation.
    target_->Judge(conn->Generation(), reply, conn_failed);
    pool_.Release(std::move(conn));
}

asio::awaitable<common::Result<std::unique_ptr<RedisConn>>> RedisClient::open(bool& retriable) {
    const RedisOptions& options = options_;
    RedisPrimary primary = target_->Current();
    // The Sentinels are asked only when the target knows no address; otherwise the one it holds is
    // dialled directly.
    if (!primary.where.ok() && target_->ViaSentinels()) {
        auto found = co_await FindPrimary(options);
        if (!found.ok()) {
            retriable = true;
            co_return std::move(found).error();
        }
        // The target's own answer is used from here on, as it carries the generation for the new
        // connection.
        primary = target_->Learn(std::move(found).value());
    }
    if (!primary.where.ok()) co_return std::move(primary.where).error();
    auto conn = co_await RedisConn::Dial(*primary.where, options.connect_timeout,
                                         options.read_timeout, options.write_timeout);
    if (!conn.ok()) {
        retriable = true;
        pool_.NoteFailure();
        // The generation says which address failed, since another client of the same target may
        // have learned a newer one in the meantime.
        target_->Forget(primary.generation);
        co_return std::move(conn).error();
    }
    (*conn)->SetGeneration(primary.generation);
    // A connection that broke during the greeting may be tried again; a refusal by the server does
    // not become retriable here. On either failure the connection is dropped, and takeOwn returns
    // the slot.
    if (auto st = co_await handshake(**conn); !st.ok()) {
        retriable = (*conn)->Retriable();
        co_return std::move(st).error();
    }
    // Shortly after a failover, Sentinels can still name the old primary, so the server is asked
    // for its role before any command reaches it.
    if (target_->ViaSentinels()) {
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

asio::awaitable<common::Status> RedisClient::checkRole(RedisConn& conn, const HostPort& where) {
    std::string command = RoleCommand();
    auto role = co_await conn.Roundtrip(command);
    if (!role.ok()) co_return std::move(role).error();
    co_return CheckRole(*role, where);
}

// Works in rounds: send what the greeting has ready, read as many replies as it expects, and let
// each decide what follows, until it is done.
asio::awaitable<common::Status> RedisClient::handshake(RedisConn& conn) {
    Greeting greeting(*target_);
    while (!greeting.Done()) {
        if (auto st = co_await conn.Send(greeting.Bytes()); !st.ok()) co_return st;
        // The number is fixed before the first reply is taken, as Take may already be preparing
        // the next round.
        for (int n = greeting.Replies(); n > 0; --n) {
            auto reply = co_await conn.Read();
            if (!reply.ok()) co_return std::move(reply).error();
            // Replies of this round may remain unread after a refusal, so the connection must not
            // be used again; open discards it.
            if (auto st = greeting.Take(*reply); !st.ok()) co_return st;
        }
    }
    co_return common::Ok();
}

asio::awaitable<common::Status> RedisClient::Ping() { return asStatus(Do({"ping"})); }

asio::awaitable<common::Status> RedisClient::Set(std::string_view key,
                                                 std::string_view value,
                                                 std::chrono::seconds ttl) {
    return asStatus(run(SetCommand(key, value, ttl)));
}

asio::awaitable<common::Result<std::optional<std::string>>> RedisClient::Get(std::string_view key) {
    return asText(Do({"get", key}));
}

// The count is that of the last try. If the connection is lost after the server removed the key, a
// second try finds nothing and yields 0, so 0 does not prove that the key was never there.
asio::awaitable<common::Result<std::int64_t>> RedisClient::Del(std::string_view key) {
    return asCount(Do({"del", key}), "DEL");
}

asio::awaitable<common::Result<std::int64_t>> RedisClient::DelReplicated(std::string_view key) {
    if (!target_->ViaSentinels()) co_return co_await Del(key);
    std::string command;
    AppendCommand(command, {"del", key});
    // Each try sends the removal and the wait together again, so a retry after a missing
    // confirmation may also report 0 for a key that an earlier try removed.
    co_return AsCount(co_await run(std::move(command), true), "DEL");
}

asio::awaitable<common::Result<std::int64_t>> RedisClient::DelIfEqual(std::string_view key,
                                                                      std::string_view value) {
    // The comparison and the removal run as a script, hence EVAL as the command name passed along
    // for reading the count.
    return asCount(run(DelIfEqualCommand(key, value)), "EVAL");
}

}  // namespace database
