/*
 * Encodes SET, a compare-and-delete script and WAIT into strings ready to send, with no I/O and no
 * state; numbers go in as decimal text.
 */
#include "database/redis/commands.h"

#include <charconv>
#include <cstdint>

#include "database/resp/resp.h"

namespace database {

namespace {

std::string decimal(std::int64_t n) {
    // The longest int64 takes 20 characters with its sign, so to_chars always fits; it writes no
    // terminator, hence the string is built from the range.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return std::string(digits, end);
}

}  // namespace

std::string SetCommand(std::string_view key, std::string_view value, std::chrono::seconds ttl) {
    std::string command;
    // Redis rejects an expiry of 0 or less, so "ex" is left out then; 90 s gives set key value ex
    // 90.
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
    // "1" is the number of keys: `key` becomes KEYS[1] and `value` ARGV[1]. A missing key reads as
    // false in Lua, equals no string, and gives 0.
    AppendCommand(command, {"eval", kScript, "1", key, value});
    return command;
}

std::string WaitCommand(int replicas, std::chrono::milliseconds within) {
    std::string command;
    AppendCommand(command, {"wait", decimal(replicas), decimal(within.count())});
    return command;
}

}  // namespace database
