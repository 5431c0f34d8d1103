/*
 * Sends commands over pooled, blocking connections and repeats those that may succeed on a new
 * try. A command is encoded once and passed to run, which calls attempt until SendAgain declines;
 * attempt borrows a connection, or opens and greets a new one, and releases it before the reply is
 * converted for the caller. What a try shows about the server goes to `target_`, whose generation
 * the pool also watches. The last functions manage the process-wide client.
 */
#include "database/redis/redis.h"

#include <thread>

#include "database/redis/commands.h"
#include "database/redis/conn_fault.h"
#include "database/redis/greeting.h"
#include "database/redis/redis_conn.h"
#include "database/redis/redis_options.h"
#include "database/redis/redis_pool.h"
#include "database/redis/redis_target.h"
#include "database/redis/replies.h"
#include "database/redis/retry_rules.h"
#include "database/redis/sentinel.h"

namespace database {

// The pool keeps a pointer to the generation inside `target_`, so `target_` must be declared
// before `pool_` and outlive it.
RedisClient::RedisClient(RedisOptions options)
    : target_(std::move(options)),
      pool_(std::make_unique<RedisPool>(PoolSize(target_.options()),
                                        target_.options().pool_timeout,
                                        target_.options().idle_timeout,
                                        &target_.generation())) {}

// Defined here because the header only forward-declares RedisPool, and unique_ptr needs the
// complete type to delete it.
RedisClient::~RedisClient() = default;

common::Result<RespValue> RedisClient::Do(std::span<const std::string_view> args) {
    std::string command;
    AppendCommand(command, args);
    return run(command);
}

common::Result<RespValue> RedisClient::run(std::string_view command) {
    for (int retry = 0;; ++retry) {
        // The first try, retry 0, goes out without a pause.
        if (retry > 0) std::this_thread::sleep_for(RetryPause(retry));
        bool retriable = false;
        common::Result<RespValue> reply = attempt(command, retriable);
        if (!SendAgain(reply, retriable, retry, target_.options())) return reply;
    }
}

// One try. `retriable` comes in false and is set where a new try may help.
common::Result<RespValue> RedisClient::attempt(std::string_view command, bool& retriable) {
    std::unique_ptr<RedisConn> conn;
    PoolTake take = pool_->Acquire(conn);
    if (take == PoolTake::kNone) {
        retriable = true;
        return common::MakeError(std::string(kPoolTimeout));
    }
    if (take == PoolTake::kNewSlot) {
        auto opened = open(retriable);
        if (!opened.ok()) {
            // The slot granted by kNewSlot counts as open until it is given back; without this,
            // each failed opening would shrink the pool by one for good.
            pool_->Release(nullptr);
            return opened.error();
        }
        conn = std::move(opened).value();
    }
    common::Result<RespValue> reply = conn->Roundtrip(command);
    bool conn_failed = !reply.ok() && conn->Retriable();
    if (conn_failed) {
        retriable = true;
        pool_->NoteFailure();
    }
    // Judge needs the connection's generation, so it must run before Release takes `conn` away.
    target_.Judge(conn->Generation(), reply, conn_failed);
    pool_->Release(std::move(conn));
    return FromServer(std::move(reply), retriable);
}

common::Result<std::unique_ptr<RedisConn>> RedisClient::open(bool& retriable) {
    const RedisOptions& options = target_.options();
    RedisPrimary primary = target_.Current();
    // Without Sentinels there is nobody to ask, so an unknown address falls through to the error
    // below, with `retriable` left false.
    if (!primary.where.ok() && target_.ViaSentinels()) {
        auto found = FindPrimary(options);
        if (!found.ok()) {
            retriable = true;
            return std::move(found).error();
        }
        primary = target_.Learn(std::move(found).value());
    }
    if (!primary.where.ok()) return std::move(primary.where).error();
    auto conn = RedisConn::Dial(*primary.where, options.connect_timeout, options.read_timeout,
                                options.write_timeout);
    if (!conn.ok()) {
        retriable = true;
        // A failed dial casts doubt on the idle connections too, and the address is forgotten so
        // that it can be looked up afresh.
        pool_->NoteFailure();
        target_.Forget(primary.generation);
        return conn.error();
    }
    (*conn)->SetGeneration(primary.generation);
    if (auto st = handshake(**conn); !st.ok()) {
        // A network failure during the greeting may be retried, but a refused password leaves the
        // connection itself unfailed, so it is not marked retriable.
        retriable = (*conn)->Retriable();
        return st.error();
    }
    // Sentinels can briefly name a server that is no longer the primary, so its role is confirmed
    // before the connection carries a command.
    if (target_.ViaSentinels()) {
        auto role = (*conn)->Roundtrip(RoleCommand());
        common::Status st =
            role.ok() ? CheckRole(*role, *primary.where) : common::Status(std::move(role).error());
        if (!st.ok()) {
            // Whatever went wrong, the Sentinels are asked again on the next try.
            retriable = true;
            target_.Forget(primary.generation);
            return std::move(st).error();
        }
    }
    return conn;
}

common::Status RedisClient::handshake(RedisConn& conn) {
    Greeting greeting(target_);
    while (!greeting.Done()) {
        if (auto st = conn.Send(greeting.Bytes()); !st.ok()) return st;
        // The count is copied into `n` because Take may start the next step and change Replies().
        // After HELLO's single reply it becomes 2 or 3, which belong to the bytes the outer loop
        // sends next.
        for (int n = greeting.Replies(); n > 0; --n) {
            auto reply = conn.Read();
            if (!reply.ok()) return reply.error();
            if (auto st = greeting.Take(*reply); !st.ok()) return st;
        }
    }
    return common::Ok();
}

common::Status RedisClient::Ping() { return AsStatus(Do({"ping"})); }

common::Status RedisClient::Set(std::string_view key,
                                std::string_view value,
                                std::chrono::seconds ttl) {
    return AsStatus(run(SetCommand(key, value, ttl)));
}

common::Result<std::optional<std::string>> RedisClient::Get(std::string_view key) {
    return AsText(Do({"get", key}));
}

common::Result<std::int64_t> RedisClient::Del(std::string_view key) {
    return AsCount(Do({"del", key}), "DEL");
}

common::Result<std::int64_t> RedisClient::DelIfEqual(std::string_view key, std::string_view value) {
    return AsCount(run(DelIfEqualCommand(key, value)), "EVAL");
}

RedisClient* RDB = nullptr;

common::Status ConnectRedis(const RedisOptions& options) {
    RedisClient* previous = RDB;
    // If construction throws, RDB still holds the previous client, which is deleted only after its
    // replacement is in place.
    RDB = new RedisClient(options);
    delete previous;
    return RDB->Ping();
}

void CloseRedis() {
    delete RDB;
    // Clearing the pointer lets a second call, or a later ConnectRedis, delete null harmlessly
    // instead of the same client twice.
    RDB = nullptr;
}

}  // namespace database
