#include "database/redis/redis.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <random>
#include <thread>

#include "database/redis/redis_conn.h"
#include "database/redis/redis_pool.h"

namespace database {

namespace {

// How this client introduces itself to the server (CLIENT SETINFO).
constexpr std::string_view kLibName = "quarn-api";
constexpr std::string_view kLibVersion = "0.1.0";

constexpr std::size_t kConnectionsPerProcessor = 10;

std::size_t poolSize(const RedisOptions& options) {
    if (options.pool_size > 0) return options.pool_size;
    return kConnectionsPerProcessor * std::max(1u, std::thread::hardware_concurrency());
}

// Replies that say the server cannot serve right now, though it may in a moment.
bool passingTrouble(std::string_view text) {
    return text.starts_with("LOADING ") || text.starts_with("READONLY ") ||
           text.starts_with("ERR max number of clients reached");
}

// Random pauses keep many threads that failed together from coming back together: at least
// 8 ms, below 8 ms * (1 + 2^n) before retry n, never beyond 512 ms.
std::chrono::microseconds retryPause(int n) {
    thread_local std::minstd_rand rng(static_cast<std::uint_fast32_t>(
        std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
        static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
    constexpr std::int64_t kMinUs = 8000;
    constexpr std::int64_t kMaxUs = 512000;
    std::int64_t upper = std::min(kMinUs * (1 + (std::int64_t{1} << std::min(n, 16))), kMaxUs);
    std::uniform_int_distribution<std::int64_t> pick(kMinUs, upper - 1);
    return std::chrono::microseconds(pick(rng));
}

std::string decimal(std::int64_t n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return std::string(digits, end);
}

}  // namespace

RedisClient::RedisClient(RedisOptions options)
    : options_(std::move(options)),
      where_(SplitHostPort(options_.addr)),
      endpoint_kind_(where_.ok() ? EndpointKind(where_->host) : "external-fqdn"),
      pool_(std::make_unique<RedisPool>(
          poolSize(options_), options_.pool_timeout, options_.idle_timeout)) {}

RedisClient::~RedisClient() = default;

common::Result<RespValue> RedisClient::Do(std::span<const std::string_view> args) {
    std::string command;
    AppendCommand(command, args);
    for (int retry = 0;; ++retry) {
        if (retry > 0) std::this_thread::sleep_for(retryPause(retry));
        bool retriable = false;
        common::Result<RespValue> reply = attempt(command, retriable);
        if (reply.ok() || !retriable || retry >= options_.max_retries) return reply;
    }
}

common::Result<RespValue> RedisClient::attempt(std::string_view command, bool& retriable) {
    std::unique_ptr<RedisConn> conn;
    RedisPool::Take take = pool_->Acquire(conn);
    if (take == RedisPool::Take::kTimeout) {
        retriable = true;
        return common::MakeError("redis: connection pool timeout");
    }
    if (take == RedisPool::Take::kNewSlot) {
        auto opened = open(retriable);
        if (!opened.ok()) {
            pool_->Release(nullptr);
            return opened.error();
        }
        conn = std::move(opened).value();
    }
    common::Result<RespValue> reply = conn->Roundtrip(command);
    if (!reply.ok() && conn->Retriable()) {
        retriable = true;
        pool_->NoteFailure();
    }
    pool_->Release(std::move(conn));
    if (reply.ok() && reply->type == RespType::kError) {
        retriable = passingTrouble(reply->str);
        return common::MakeError(std::move(reply->str));
    }
    return reply;
}

common::Result<std::unique_ptr<RedisConn>> RedisClient::open(bool& retriable) {
    if (!where_.ok()) return where_.error();
    auto conn = RedisConn::Dial(*where_, options_.connect_timeout, options_.read_timeout,
                                options_.write_timeout);
    if (!conn.ok()) {
        retriable = true;
        pool_->NoteFailure();
        return conn.error();
    }
    if (auto st = handshake(**conn); !st.ok()) {
        retriable = (*conn)->Retriable();
        return st.error();
    }
    return conn;
}

common::Status RedisClient::handshake(RedisConn& conn) {
    if (auto st = authenticate(conn); !st.ok()) return st;
    return introduce(conn);
}

common::Status RedisClient::authenticate(RedisConn& conn) {
    const std::string& password = options_.password;
    std::string command;
    if (password.empty()) {
        AppendCommand(command, {"hello", "3"});
    } else {
        AppendCommand(command, {"hello", "3", "auth", "default", password});
    }
    auto hello = conn.Roundtrip(command);
    if (!hello.ok()) return hello.error();
    // A server too old for protocol 3, or one that refused the credentials, gets a plain AUTH;
    // without a password the connection simply stays on protocol 2.
    if (hello->type != RespType::kError || password.empty()) return common::Ok();
    command.clear();
    AppendCommand(command, {"auth", password});
    auto auth = conn.Roundtrip(command);
    if (!auth.ok()) return auth.error();
    if (auth->type == RespType::kError) {
        return common::MakeError("failed to authenticate: " + auth->str);
    }
    return common::Ok();
}

common::Status RedisClient::introduce(RedisConn& conn) {
    // Error replies here change nothing but the notifications flag, so all of it goes out in
    // one write.
    std::string command;
    bool maint = maint_notifications_.load(std::memory_order_relaxed);
    if (maint) {
        AppendCommand(command, {"client", "maint_notifications", "on", "moving-endpoint-type",
                                endpoint_kind_});
    }
    AppendCommand(command, {"client", "setinfo", "lib-name", kLibName});
    AppendCommand(command, {"client", "setinfo", "lib-ver", kLibVersion});
    if (auto st = conn.Send(command); !st.ok()) return st;
    for (int i = maint ? 0 : 1; i < 3; ++i) {
        auto reply = conn.Read();
        if (!reply.ok()) return reply.error();
        if (i == 0 && reply->type == RespType::kError) {
            maint_notifications_.store(false, std::memory_order_relaxed);
        }
    }
    return common::Ok();
}

common::Status RedisClient::Ping() {
    auto reply = Do({"ping"});
    if (!reply.ok()) return reply.error();
    return common::Ok();
}

common::Status RedisClient::Set(std::string_view key,
                                std::string_view value,
                                std::chrono::seconds ttl) {
    common::Result<RespValue> reply = ttl.count() > 0
                                          ? Do({"set", key, value, "ex", decimal(ttl.count())})
                                          : Do({"set", key, value});
    if (!reply.ok()) return reply.error();
    return common::Ok();
}

common::Result<std::optional<std::string>> RedisClient::Get(std::string_view key) {
    auto reply = Do({"get", key});
    if (!reply.ok()) return reply.error();
    if (reply->type == RespType::kNull) return std::optional<std::string>();
    if (reply->type != RespType::kBulkString && reply->type != RespType::kVerbatim) {
        return common::MakeError("redis: unexpected reply to GET");
    }
    return std::optional<std::string>(std::move(reply->str));
}

common::Result<std::int64_t> RedisClient::Del(std::string_view key) {
    auto reply = Do({"del", key});
    if (!reply.ok()) return reply.error();
    if (reply->type != RespType::kInteger)
        return common::MakeError("redis: unexpected reply to DEL");
    return reply->integer;
}

common::Result<std::int64_t> RedisClient::DelIfEqual(std::string_view key, std::string_view value) {
    // Redis has no compare-and-delete of its own; a script runs without interleaving.
    static constexpr std::string_view kScript =
        "if redis.call('get', KEYS[1]) == ARGV[1] then return redis.call('del', KEYS[1]) end "
        "return 0";
    auto reply = Do({"eval", kScript, "1", key, value});
    if (!reply.ok()) return reply.error();
    if (reply->type != RespType::kInteger) {
        return common::MakeError("redis: unexpected reply to EVAL");
    }
    return reply->integer;
}

RedisClient* RDB = nullptr;

common::Status ConnectRedis(const RedisOptions& options) {
    // Never destroyed at exit: request threads may use it up to the process's last moment.
    RedisClient* previous = RDB;
    RDB = new RedisClient(options);
    delete previous;
    return RDB->Ping();
}

}  // namespace database
