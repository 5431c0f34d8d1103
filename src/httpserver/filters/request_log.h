#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

#include "httpserver/routing/context.h"

namespace httpserver {

struct RequestLogOptions {
    int out = STDOUT_FILENO;  // where the lines go
    int err = STDERR_FILENO;  // where a failing `out` is reported when even that report fails
};

// The first request function on "/": it passes the request on, answers an error from behind
// it through the error handler exactly once, and then writes one line
//   "HH:MM:SS | status | latency | ip | method | path | error-or-dash"
// with one write under a lock of its own, so lines of concurrent requests never mix. Colours
// are decided once, here (common::WantsColour on `out`). The returned function owns the log and its
// clock thread; both end when the last copy of it is destroyed.
Handler NewRequestLog(RequestLogOptions options = {});

// Appends a value that came with a request so that it cannot drive the reader's terminal or
// split the line: C0 controls, DEL, C1 controls, bytes that are not UTF-8 and the backslash
// itself are written as "\xNN" (lower-case hex), one per byte; all else stands as it is.
// Escaping the backslash keeps the form unambiguous: every "\x" in a logged value is ours.
void AppendLogValue(std::string& out, std::string_view value);

}  // namespace httpserver
