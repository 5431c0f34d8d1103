#pragma once

namespace common {

// Until the server installs its own stop handling, SIGTERM or SIGINT ends the process at once
// with status 1 and a log line naming the signal, rather than by the signal's default action,
// which would write nothing. SIGHUP is ignored. Call once, first thing in main, before any other
// thread starts.
void EndStartupOnSignal();

}  // namespace common
