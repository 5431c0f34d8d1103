#pragma once

// Which failed commands are sent again, and after what pause.

#include <chrono>
#include <string_view>

#include "common/result.h"
#include "database/redis/redis_options.h"
#include "database/resp/resp.h"

namespace database {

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

// What a failed try of a command met, for counting: the network (a connection that could not
// be made, was cut or timed out), bytes that are not the protocol, an error reply of the server,
// or a pool with no connection free within its wait.
enum class RedisFailure { kNetwork, kProtocol, kServer, kPoolExhausted };
inline constexpr int kRedisFailures = 4;

// Told from the error's text: the client's own failures read "redis: " or "dial ", while an
// error reply is the server's text as it stands.
RedisFailure FailureOf(std::string_view message);
// A read, write or connect that ran out of time; a pool's wait is not one.
bool TimedOut(std::string_view message);

// A reply as the outcome of a command: an error reply becomes an error with the server's text,
// and `retriable` says whether it is passing trouble.
common::Result<RespValue> FromServer(common::Result<RespValue> reply, bool& retriable);

}  // namespace database
