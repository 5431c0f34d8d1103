/*
 * Decides what a Redis client says and how it reads the outcome, while sending and reading the
 * bytes is left to the caller. A Greeting hands out encoded commands and moves on as replies reach
 * Take, using the password and the shared notifications flag of its RedisTarget. The target keeps
 * the address under a mutex and pairs it with a generation; Judge may lead to Forget, which drops
 * the address until Learn or Switch supplies one. For a command, FromServer turns an error reply
 * into an error, SendAgain and RetryPause govern further tries, and AsStatus, AsText or AsCount
 * reads the result.
 */
#include "database/redis/redis_rules.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <random>
#include <thread>

#include "common/processors.h"
#include "database/redis/sentinel.h"

namespace database {

namespace {

// How this client introduces itself to the server (CLIENT SETINFO).
constexpr std::string_view kLibName = "quarn-api";
constexpr std::string_view kLibVersion = "0.1.0";

constexpr std::size_t kConnectionsPerProcessor = 10;

std::string decimal(std::int64_t n) {
    // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of
    // room and its error code needs no check.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return std::string(digits, end);
}

}  // namespace

std::size_t PoolSize(const RedisOptions& options) {
    if (options.pool_size > 0) return options.pool_size;
    // With pool_size 0 and 4 usable processors the bound is 40.
    return kConnectionsPerProcessor * common::UsableProcessors().count;
}

// options_ is declared before where_, so the initializer of where_ must read the member: the
// parameter has been moved from by then.
RedisTarget::RedisTarget(RedisOptions options)
    : options_(std::move(options)),
      where_(ViaSentinels() ? common::Result<HostPort>(common::MakeError(
                                  "redis: no primary of " + options_.master_name + " known yet"))
                            : SplitHostPort(options_.addr)) {
    // Created in the body, when the address, mutex and counters that the watch works on already
    // exist.
    if (ViaSentinels()) watch_ = std::make_unique<SentinelWatch>(*this);
}

// Defined here because destroying watch_ needs the complete SentinelWatch, which the header only
// forward-declares.
RedisTarget::~RedisTarget() = default;

RedisPrimary RedisTarget::Current() const {
    // One lock covers both reads, so the address and the generation belong together. Relaxed order
    // is enough, as the counter is changed under the same mutex.
    std::lock_guard lock(mu_);
    return {where_, generation_.load(std::memory_order_relaxed)};
}

RedisPrimary RedisTarget::Learn(HostPort primary) {
    std::lock_guard lock(mu_);
    // The caller must go by the returned address, which differs from its own argument when another
    // one was already known.
    if (!where_.ok()) where_ = std::move(primary);
    return {where_, generation_.load(std::memory_order_relaxed)};
}

void RedisTarget::Switch(HostPort primary) {
    std::lock_guard lock(mu_);
    // After Forget there is no address to compare, and the generation was raised then. From
    // generation 4, Forget gives 5 and a following Switch keeps 5; a Switch straight to another
    // address also gives 5.
    bool moved = where_.ok() && (where_->host != primary.host || where_->port != primary.port);
    if (moved) generation_.fetch_add(1, std::memory_order_relaxed);
    where_ = std::move(primary);
}

void RedisTarget::Forget(std::uint64_t generation) {
    if (!ViaSentinels()) return;
    std::lock_guard lock(mu_);
    // A straggler of an older generation says nothing about the primary learnt since.
    if (generation != generation_.load(std::memory_order_relaxed)) return;
    // Raising the counter makes the drop happen once: if ten connections of generation 4 fail, the
    // first moves it to 5 and the other nine return at the check above.
    generation_.fetch_add(1, std::memory_order_relaxed);
    where_ = common::MakeError("redis: the primary of " + options_.master_name +
                               " is being looked up again");
}

void RedisTarget::Judge(std::uint64_t generation,
                        const common::Result<RespValue>& reply,
                        bool conn_failed) {
    // Needs the reply as it was read: once FromServer has made an error of it, ok() is false and
    // READONLY would go unseen here.
    bool readonly = reply.ok() && reply->type == RespType::kError &&
                    std::string_view(reply->str).starts_with("READONLY ");
    if (conn_failed || readonly) Forget(generation);
}

std::string_view RedisTarget::endpoint_kind() const {
    RedisPrimary primary = Current();
    return primary.where.ok() ? EndpointKind(primary.where->host) : "external-fqdn";
}

Greeting::Greeting(RedisTarget& target) : target_(target) {
    const std::string& password = target_.options().password;
    if (password.empty()) {
        AppendCommand(bytes_, {"hello", "3"});
    } else {
        AppendCommand(bytes_, {"hello", "3", "auth", "default", password});
    }
}

void Greeting::introduce() {
    // Error replies here change nothing but the notifications flag, so all of it goes out in
    // one write.
    step_ = Step::kIntroduce;
    bytes_.clear();
    // Kept as a copy because another connection may clear the shared flag meanwhile; the reply
    // count and the check in Take must match the bytes sent.
    maint_ = target_.maint_notifications().load(std::memory_order_relaxed);
    if (maint_) {
        AppendCommand(bytes_, {"client", "maint_notifications", "on", "moving-endpoint-type",
                               target_.endpoint_kind()});
    }
    AppendCommand(bytes_, {"client", "setinfo", "lib-name", kLibName});
    AppendCommand(bytes_, {"client", "setinfo", "lib-ver", kLibVersion});
    replies_ = maint_ ? 3 : 2;
    taken_ = 0;
}

// A change of step replaces Bytes() and may change Replies(), so the caller has to fetch both
// again after finishing a step.
common::Status Greeting::Take(const RespValue& reply) {
    const std::string& password = target_.options().password;
    switch (step_) {
        case Step::kHello:
            // A server too old for protocol 3, or one that refused the credentials, gets a
            // plain AUTH; without a password the connection simply stays on protocol 2.
            if (reply.type != RespType::kError || password.empty()) {
                introduce();
                return common::Ok();
            }
            step_ = Step::kAuth;
            bytes_.clear();
            AppendCommand(bytes_, {"auth", password});
            return common::Ok();
        case Step::kAuth:
            if (reply.type == RespType::kError) {
                step_ = Step::kDone;
                return common::MakeError("failed to authenticate: " + reply.str);
            }
            introduce();
            return common::Ok();
        case Step::kIntroduce:
            // The notifications request is sent first, so only the first reply can answer it.
            // Errors to the setinfo commands are ignored.
            if (taken_ == 0 && maint_ && reply.type == RespType::kError) {
                target_.maint_notifications().store(false, std::memory_order_relaxed);
            }
            if (++taken_ == replies_) step_ = Step::kDone;
            return common::Ok();
        case Step::kDone:
            break;
    }
    return common::Ok();
}

common::Error ConnFault::Fail(Kind kind, std::string_view text) {
    // Again() passes the recorded kind back in, so a later use of the connection leaves
    // Retriable() as it was.
    kind_ = kind;
    return common::MakeError("redis: " + std::string(text));
}

std::string ProtocolError(std::string_view problem) {
    return "protocol error: " + std::string(problem);
}

common::Error DialError(const HostPort& where, std::string_view why) {
    return common::MakeError("dial " + where.host + ":" + where.port + ": " + std::string(why));
}

bool PeerClosed(int fd) {
    char byte;
    // Peeking leaves the byte in the socket for the real reader, and MSG_DONTWAIT keeps an idle
    // socket from blocking the check.
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return false;  // a push waiting to be read
    // Zero means an orderly close. Nothing to read, or an interrupted call, counts as still open;
    // other errors, such as a reset, count as closed.
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool PassingTrouble(std::string_view text) {
    return text.starts_with("LOADING ") || text.starts_with("READONLY ") ||
           text.starts_with("ERR max number of clients reached");
}

bool SendAgain(const common::Result<RespValue>& reply,
               bool retriable,
               int retry,
               const RedisOptions& options) {
    // With max_retries 3, tries 0, 1 and 2 may be followed by another, so a command is sent at
    // most four times.
    return !reply.ok() && retriable && retry < options.max_retries;
}

std::chrono::microseconds RetryPause(int n) {
    // At least 8 ms, below 8 ms * (1 + 2^n) before retry n, never beyond 512 ms.
    thread_local std::minstd_rand rng(static_cast<std::uint_fast32_t>(
        std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
        static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
    constexpr std::int64_t kMinUs = 8000;
    constexpr std::int64_t kMaxUs = 512000;
    // Retry 1 draws from 8000 to 23999 microseconds and retry 3 from 8000 to 71999; from retry 6
    // on, 8000 * 65 = 520000 exceeds the cap. Limiting the exponent to 16 keeps the shift within
    // range for a large n.
    std::int64_t upper = std::min(kMinUs * (1 + (std::int64_t{1} << std::min(n, 16))), kMaxUs);
    std::uniform_int_distribution<std::int64_t> pick(kMinUs, upper - 1);
    return std::chrono::microseconds(pick(rng));
}

common::Result<RespValue> FromServer(common::Result<RespValue> reply, bool& retriable) {
    if (reply.ok() && reply->type == RespType::kError) {
        // Set only for an error reply; otherwise the caller's value stands, including what it
        // recorded for a failed connection.
        retriable = PassingTrouble(reply->str);
        return common::MakeError(std::move(reply->str));
    }
    return reply;
}

std::string SetCommand(std::string_view key, std::string_view value, std::chrono::seconds ttl) {
    std::string command;
    // A zero or negative ttl stores the key without an expiry.
    if (ttl.count() > 0) {
        AppendCommand(command, {"set", key, value, "ex", decimal(ttl.count())});
    } else {
        AppendCommand(command, {"set", key, value});
    }
    return command;
}

std::string DelIfEqualCommand(std::string_view key, std::string_view value) {
    // Redis has no compare-and-delete of its own; a script runs without interleaving.
    static constexpr std::string_view kScript =
        "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end "
        "return 0";
    std::string command;
    // The "1" says how many keys follow, so `key` becomes KEYS[1] and `value` ARGV[1]. The integer
    // reply is 1 after a delete, and 0 when the value differs or the key is missing.
    AppendCommand(command, {"eval", kScript, "1", key, value});
    return command;
}

common::Status AsStatus(common::Result<RespValue> reply) {
    // An error reply that has not gone through FromServer is still ok() here and would pass as
    // success.
    if (!reply.ok()) return std::move(reply).error();
    return common::Ok();
}

common::Result<std::optional<std::string>> AsText(common::Result<RespValue> reply) {
    if (!reply.ok()) return std::move(reply).error();
    // A missing key yields nullopt, while a stored empty string yields an empty text.
    if (reply->type == RespType::kNull) return std::optional<std::string>();
    if (reply->type != RespType::kBulkString && reply->type != RespType::kVerbatim) {
        return common::MakeError("redis: unexpected reply to GET");
    }
    return std::optional<std::string>(std::move(reply->str));
}

common::Result<std::int64_t> AsCount(common::Result<RespValue> reply, std::string_view command) {
    if (!reply.ok()) return std::move(reply).error();
    // No conversion is tried: digits that arrive as a string are an error too.
    if (reply->type != RespType::kInteger) {
        return common::MakeError("redis: unexpected reply to " + std::string(command));
    }
    return reply->integer;
}

}  // namespace database
