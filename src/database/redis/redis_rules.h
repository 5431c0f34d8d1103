#pragma once

// What both of our clients do alike, whatever their I/O: the settings, how a new connection
// greets the server, which failures are tried again and after what pause, the errors a
// connection reports, and what each reply means.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "database/redis/redis_addr.h"
#include "database/resp/resp.h"

namespace database {

struct RedisOptions {
    std::string addr;      // "host:port"; unused when `sentinels` is set
    std::string password;  // empty: no password
    // "host:port" of each Sentinel, asked in this order for the primary of `master_name`;
    // empty: `addr` is the server.
    std::vector<std::string> sentinels;
    std::string master_name;
    std::string sentinel_password;  // sent as AUTH to the Sentinels; empty: none
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds read_timeout{3000};
    std::chrono::milliseconds write_timeout{3000};
    std::chrono::milliseconds pool_timeout{4000};  // wait for a free connection
    std::chrono::milliseconds idle_timeout{30 * 60 * 1000};
    std::size_t pool_size = 0;  // 0: ten per usable processor
    int max_retries = 3;
};

// The bound on open connections that `options` asks for.
std::size_t PoolSize(const RedisOptions& options);

class SentinelWatch;

// Where the primary is as one connection saw it: its address (or why there is none) and the
// generation it belongs to.
struct RedisPrimary {
    common::Result<HostPort> where;
    std::uint64_t generation = 0;
};

// One server as every connection to it sees it: the settings, where it is, and what it has said
// of itself. Safe to share between threads.
//
// With Sentinels the server is whichever primary they name, and it moves on a failover. Each
// primary learnt is a generation; a connection remembers the generation it was opened in, and
// the pools close those of an older one rather than reuse them, since the old primary may be a
// replica now (or gone).
class RedisTarget final {
public:
    // With Sentinels, also starts watching them for a failover.
    explicit RedisTarget(RedisOptions options);
    ~RedisTarget();
    RedisTarget(const RedisTarget&) = delete;
    RedisTarget& operator=(const RedisTarget&) = delete;

    const RedisOptions& options() const { return options_; }
    bool ViaSentinels() const { return !options_.sentinels.empty(); }
    // The current primary; with Sentinels an error until one has been learnt, and again once it
    // has been forgotten.
    RedisPrimary Current() const;
    // The generation of the current primary, for the pools; it only grows.
    const std::atomic<std::uint64_t>& generation() const { return generation_; }
    // The primary a Sentinel named when asked, unless another has been learnt meanwhile: then
    // that one, since this answer may have been given before the failover that it came from.
    RedisPrimary Learn(HostPort primary);
    // The primary a "+switch-master" notice names; a new address starts a generation.
    void Switch(HostPort primary);
    // A connection of `generation` met what a failover looks like: it failed, or its server
    // says it is a replica. The primary is forgotten, so the next connection asks the Sentinels
    // again, unless a later generation has replaced it already. Nothing happens without
    // Sentinels: a fixed address has nowhere else to go.
    void Forget(std::uint64_t generation);
    // Forget, when `reply` on a connection of `generation` says so: `conn_failed` (the network
    // failed it), or a READONLY error from a primary turned replica.
    void Judge(std::uint64_t generation, const common::Result<RespValue>& reply, bool conn_failed);
    std::string_view endpoint_kind() const;
    // Cleared once the server refuses maintenance notifications; later connections then skip
    // asking for them.
    std::atomic<bool>& maint_notifications() { return maint_notifications_; }

private:
    RedisOptions options_;
    mutable std::mutex mu_;
    common::Result<HostPort> where_;  // guarded by mu_
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> maint_notifications_{true};
    std::unique_ptr<SentinelWatch> watch_;  // last: it uses all of the above until it stops
};

// The greeting of one new connection, as steps that a blocking and a non-blocking connection
// run alike: send Bytes(), then hand each of the Replies() replies to Take(), until Done().
// HELLO 3 comes first (with the credentials when there is a password); a server that refuses
// it gets a plain AUTH when there is a password, else the connection stays on protocol 2. Then
// the client introduces itself, and asks for maintenance notifications while the server has not
// refused them.
class Greeting final {
public:
    explicit Greeting(RedisTarget& target);

    bool Done() const { return step_ == Step::kDone; }
    const std::string& Bytes() const { return bytes_; }
    int Replies() const { return replies_; }
    // An error here fails the connection.
    common::Status Take(const RespValue& reply);

private:
    enum class Step { kHello, kAuth, kIntroduce, kDone };
    void introduce();

    RedisTarget& target_;
    Step step_ = Step::kHello;
    std::string bytes_;
    int replies_ = 1;
    int taken_ = 0;  // replies taken in the current step
    bool maint_ = false;
};

// How a connection failed, if it has. After any failure it must be dropped: bytes of an
// unfinished reply may still be on their way.
class ConnFault final {
public:
    enum class Kind { kNone, kNetwork, kProtocol };

    bool Broken() const { return kind_ != Kind::kNone; }
    // The failure was the network's (closed, reset, timed out), which a new connection may not
    // meet again; garbage from the server is not.
    bool Retriable() const { return kind_ == Kind::kNetwork; }
    // Records the failure; the error reads "redis: " and `text`.
    common::Error Fail(Kind kind, std::string_view text);
    // The error for any use after a failure.
    common::Error Again() { return Fail(kind_, "connection is broken"); }

private:
    Kind kind_ = Kind::kNone;
};

// Texts of the failures that every connection reports alike.
inline constexpr std::string_view kReadTimeout = "read: i/o timeout";
inline constexpr std::string_view kWriteTimeout = "write: i/o timeout";
inline constexpr std::string_view kClosedByServer = "read: connection closed by server";
inline constexpr std::string_view kPoolTimeout = "redis: connection pool timeout";

inline constexpr std::string_view kDialTimeout = "i/o timeout";

std::string ProtocolError(std::string_view problem);
// A failed dial; `why` is kDialTimeout when the connect time-out ran out.
common::Error DialError(const HostPort& where, std::string_view why);

// True when the server has closed its end of the connected socket `fd` while it sat idle.
bool PeerClosed(int fd);

// Replies that say the server cannot serve right now, though it may in a moment.
bool PassingTrouble(std::string_view text);

// Whether a command is sent again after try `retry` (0 for the first) ended in `reply`, which a
// new try may cure when `retriable`.
bool SendAgain(const common::Result<RespValue>& reply,
               bool retriable,
               int retry,
               const RedisOptions& options);

// The pause before retry n (1, 2, 3...): random, so that many callers that failed together do
// not come back together.
std::chrono::microseconds RetryPause(int n);

// A reply as the outcome of a command: an error reply becomes an error with the server's text,
// and `retriable` says whether it is passing trouble.
common::Result<RespValue> FromServer(common::Result<RespValue> reply, bool& retriable);

// The encoded commands of the operations that take more than a key.
std::string SetCommand(std::string_view key, std::string_view value, std::chrono::seconds ttl);
std::string DelIfEqualCommand(std::string_view key, std::string_view value);

// What the operations make of their replies.
common::Status AsStatus(common::Result<RespValue> reply);
// GET: the text, or nullopt for a missing key.
common::Result<std::optional<std::string>> AsText(common::Result<RespValue> reply);
// An integer reply of `command` (as named in the error).
common::Result<std::int64_t> AsCount(common::Result<RespValue> reply, std::string_view command);

}  // namespace database
