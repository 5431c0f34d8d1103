/*
 * Converts a command's reply into a status, an optional text or an integer, passing an earlier
 * error through unchanged and reporting a reply of the wrong type as a new error.
 */
#include "database/redis/replies.h"

#include <utility>

namespace database {

common::Status AsStatus(common::Result<RespValue> reply) {
    if (!reply.ok()) return std::move(reply).error();
    return common::Ok();
}

common::Result<std::optional<std::string>> AsText(common::Result<RespValue> reply) {
    if (!reply.ok()) return std::move(reply).error();
    // Tested before the type check below, which would otherwise reject the null of a missing key.
    if (reply->type == RespType::kNull) return std::optional<std::string>();
    if (reply->type != RespType::kBulkString && reply->type != RespType::kVerbatim) {
        return common::MakeError("redis: unexpected reply to GET");
    }
    return std::optional<std::string>(std::move(reply->str));
}

common::Result<std::int64_t> AsCount(common::Result<RespValue> reply, std::string_view command) {
    if (!reply.ok()) return std::move(reply).error();
    if (reply->type != RespType::kInteger) {
        return common::MakeError("redis: unexpected reply to " + std::string(command));
    }
    return reply->integer;
}

}  // namespace database
