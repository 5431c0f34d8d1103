#pragma once

#include <string>

#include "config/config.h"

namespace ops {

// Judges the settings as a start would, then tries MySQL (a connection and a ping) and Redis (a
// ping, through the Sentinels when they are set), changing nothing: no table, no account. Writes
// one line per finding to standard error and returns the exit status: 0 when a start would get
// past its checks, 1 otherwise. Whether the API's port is free is not tried, so that a running
// server can be checked before its restart.
int CheckConfig(const config::Settings& read);

}  // namespace ops
