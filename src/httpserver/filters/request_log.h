#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "common/log.h"
#include "common/log_escape.h"
#include "httpserver/routing/client_address.h"
#include "httpserver/routing/context.h"

namespace httpserver {

// Which requests get a line: all, only those that failed (status 500 or above) or took a second
// or more, or none. The log answers errors and sets X-Request-Id whichever it is.
enum class RequestLogMode { kAll, kErrorsAndSlow, kOff };

struct RequestLogOptions {
    int out = STDOUT_FILENO;  // where the lines go
    int err = STDERR_FILENO;  // where a failing `out` is reported when even that report fails
    // When set and not empty, the ip field is the client these proxies forwarded for rather than
    // the connecting peer. It outlives the log.
    const TrustedProxies* proxies = nullptr;
    common::LogFormat format = common::LogFormat::kText;
    RequestLogMode mode = RequestLogMode::kAll;
};

// The first request function on "/": it passes the request on, answers an error from behind
// it through the error handler exactly once, gives the reply its X-Request-Id (see
// RequestIdFor), and then writes one line
//   "HH:MM:SS | status | latency | ip | method | path | error-or-dash"
// or, in the JSON format, one object with the time, level, method, path, route, status,
// duration, client address, user agent, bytes out, request id and W3C trace id, with one
// write, so that lines of concurrent requests never mix. Colours
// are decided once, here (common::WantsColour on `out`). The returned function owns the log and its
// clock thread; both end when the last copy of it is destroyed.
RequestFn NewRequestLog(RequestLogOptions options = {});

// Request values are escaped by the rule all of this system's logs share.
using common::AppendLogValue;

}  // namespace httpserver
