#include "auth/attempts.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "database/redis/replies.h"

namespace auth {
namespace {

// Per address, a hash of name -> failures; per name, a hash of address -> failures. Each key's
// expiry is set by the failure that creates it, which starts its window. A blank cannot occur in
// an address, so it keeps the pair key unambiguous.
std::string addressKey(std::string_view address) { return "login:address:" + std::string(address); }
std::string nameKey(std::string_view name) { return "login:name:" + std::string(name); }
std::string knownKey(std::string_view address, std::string_view name) {
    return "login:known:" + std::string(address) + " " + std::string(name);
}

// Counting, shared by both scripts. ARGV: address limit, its window (ms), name limit, its window
// (ms), the name, the address.
constexpr std::string_view kCountFunctions = R"lua(
local function total(key)
  local n = 0
  for _, v in ipairs(redis.call('hvals', key)) do n = n + tonumber(v) end
  return n
end
local function left(key, window)
  local ms = redis.call('pttl', key)
  if ms < 0 then return window end
  return ms
end
local function count(key, field, window)
  redis.call('hincrby', key, field, 1)
  if redis.call('pttl', key) < 0 then redis.call('pexpire', key, window) end
end
local amax, awin, nmax, nwin = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
local function countBoth()
  if amax > 0 then count(KEYS[1], ARGV[5], awin) end
  if nmax > 0 then count(KEYS[2], ARGV[6], nwin) end
end
)lua";

// KEYS: address, name, known. Returns {0, 1} when the attempt was counted, {0, 0} when it may go
// on uncounted (from an address known to the name), or {1 or 2, milliseconds left} for the limit
// that holds.
constexpr std::string_view kAdmitScript = R"lua(
if amax > 0 and total(KEYS[1]) >= amax then return {1, left(KEYS[1], awin)} end
local known = redis.call('exists', KEYS[3]) == 1
if nmax > 0 and not known and total(KEYS[2]) >= nmax then return {2, left(KEYS[2], nwin)} end
if known then return {0, 0} end
countBoth()
return {0, 1}
)lua";

constexpr std::string_view kFailedScript = R"lua(
countBoth()
return 0
)lua";

// KEYS: address, name, known. ARGV: seconds to remember (0: not at all), the name, the address.
constexpr std::string_view kSucceededScript = R"lua(
redis.call('hdel', KEYS[1], ARGV[2])
redis.call('hdel', KEYS[2], ARGV[3])
if tonumber(ARGV[1]) > 0 then redis.call('set', KEYS[3], '1', 'ex', ARGV[1]) end
return 0
)lua";

std::string milliseconds(std::chrono::seconds s) {
    return std::to_string(std::chrono::milliseconds(s).count());
}

// Not a coroutine: Do encodes its arguments at the call, so these texts need not outlive it.
asio::awaitable<common::Result<database::RespValue>> runScript(
    database::RedisClient& redis,
    std::string_view script,
    std::string_view address,
    std::string_view name,
    std::initializer_list<std::string> args) {
    std::vector<std::string_view> command = {"eval", script, "3"};
    const std::string by_address = addressKey(address), by_name = nameKey(name),
                      known = knownKey(address, name);
    command.insert(command.end(), {by_address, by_name, known});
    command.insert(command.end(), args.begin(), args.end());
    command.insert(command.end(), {name, address});
    return redis.Do(command);
}

common::Error unexpected() { return common::MakeError("login limits: unexpected reply"); }

asio::awaitable<common::Result<Verdict>> verdictOf(
    asio::awaitable<common::Result<database::RespValue>> pending) {
    auto reply = co_await std::move(pending);
    if (!reply.ok()) co_return std::move(reply).error();
    const std::vector<database::RespValue>& items = reply->elements;
    if (reply->type != database::RespType::kArray || items.size() != 2 ||
        items[0].type != database::RespType::kInteger ||
        items[1].type != database::RespType::kInteger) {
        co_return unexpected();
    }
    if (items[0].integer == 0) co_return Verdict{.counted = items[1].integer == 1};
    // Rounded up, so that a client that waits as told finds the window over.
    auto seconds = std::chrono::seconds((std::max<std::int64_t>(items[1].integer, 1) + 999) / 1000);
    co_return Verdict{.limit = items[0].integer == 1 ? Limit::kAddress : Limit::kName,
                      .retry_after = seconds};
}

asio::awaitable<common::Status> statusOf(
    asio::awaitable<common::Result<database::RespValue>> pending) {
    co_return database::AsStatus(co_await std::move(pending));
}

}  // namespace

asio::awaitable<common::Result<database::RespValue>> AttemptLimits::count(
    database::RedisClient& redis,
    std::string_view script,
    std::string_view address,
    std::string_view name) const {
    const std::string source = std::string(kCountFunctions) + std::string(script);
    return runScript(
        redis, source, address, name,
        {std::to_string(address.empty() ? 0 : settings_.address_failures),
         milliseconds(settings_.address_window), std::to_string(settings_.name_failures),
         milliseconds(settings_.name_window)});
}

asio::awaitable<common::Result<Verdict>> AttemptLimits::Admit(database::RedisClient& redis,
                                                              std::string_view address,
                                                              std::string_view name) const {
    return verdictOf(count(redis, kAdmitScript, address, name));
}

asio::awaitable<common::Status> AttemptLimits::Failed(database::RedisClient& redis,
                                                      std::string_view address,
                                                      std::string_view name) const {
    return statusOf(count(redis, kFailedScript, address, name));
}

asio::awaitable<common::Status> AttemptLimits::Succeeded(database::RedisClient& redis,
                                                         std::string_view address,
                                                         std::string_view name) const {
    return statusOf(runScript(redis, kSucceededScript, address, name,
                              {std::to_string(address.empty() ? 0 : settings_.known_for.count())}));
}

}  // namespace auth
