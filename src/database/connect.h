#pragma once

#include "common/result.h"

namespace database {

// Opens DB with the relational settings of AppConfig.
common::Status ConnectMySQL();

// Creates RDB from the session-store settings of AppConfig and checks the server once.
common::Status ConnectRedis();

}  // namespace database
