#pragma once

// What the operations make of their replies.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "database/resp/resp.h"

namespace database {

common::Status AsStatus(common::Result<RespValue> reply);
// GET: the text, or nullopt for a missing key.
common::Result<std::optional<std::string>> AsText(common::Result<RespValue> reply);
// An integer reply of `command` (as named in the error).
common::Result<std::int64_t> AsCount(common::Result<RespValue> reply, std::string_view command);

}  // namespace database
