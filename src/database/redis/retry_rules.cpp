/*
 * Sorts failed commands into those worth repeating and those that are not, and names the kind of
 * failure for counting. FromServer has to run before SendAgain, since an error reply counts as a
 * successful read until it is converted.
 */
#include "database/redis/retry_rules.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

#include "database/redis/conn_fault.h"
#include "database/redis/redis_options.h"

namespace database {

bool PassingTrouble(std::string_view text) {
    return text.starts_with("LOADING ") || text.starts_with("READONLY ") ||
           text.starts_with("ERR max number of clients reached");
}

bool SendAgain(const common::Result<RespValue>& reply,
               bool retriable,
               int retry,
               const RedisOptions& options) {
    return !reply.ok() && retriable && retry < options.max_retries;
}

std::chrono::microseconds RetryPause(int n) {
    // At least 8 ms, below 8 ms * (1 + 2^n) before retry n, never beyond 512 ms.
    thread_local std::minstd_rand rng(static_cast<std::uint_fast32_t>(
        std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
        static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
    constexpr std::int64_t kMinUs = 8000;
    constexpr std::int64_t kMaxUs = 512000;
    // The bound doubles roughly with n: 40000 microseconds for retry 2, 264000 for retry 5, then
    // the cap.
    std::int64_t upper = std::min(kMinUs * (1 + (std::int64_t{1} << std::min(n, 16))), kMaxUs);
    std::uniform_int_distribution<std::int64_t> pick(kMinUs, upper - 1);
    return std::chrono::microseconds(pick(rng));
}

// The tests run from narrow to broad: the pool's time-out and protocol errors also start with
// "redis: " and would otherwise count as network failures.
RedisFailure FailureOf(std::string_view message) {
    if (message == kPoolTimeout) return RedisFailure::kPoolExhausted;
    if (message.starts_with("redis: protocol error")) return RedisFailure::kProtocol;
    if (message.starts_with("redis: ") || message.starts_with("dial ")) {
        return RedisFailure::kNetwork;
    }
    return RedisFailure::kServer;
}

// The dial text "i/o timeout" also ends the read and write time-out texts, so one suffix covers
// all three.
bool TimedOut(std::string_view message) { return message.ends_with(kDialTimeout); }

common::Result<RespValue> FromServer(common::Result<RespValue> reply, bool& retriable) {
    if (reply.ok() && reply->type == RespType::kError) {
        retriable = PassingTrouble(reply->str);
        return common::MakeError(std::move(reply->str));
    }
    return reply;
}

}  // namespace database
