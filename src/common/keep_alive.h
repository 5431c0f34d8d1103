#pragma once

namespace common {

// Turns on keep-alive probes on the TCP socket `fd`, so that a peer that vanished without a
// word (its host lost, a cable pulled) shows on an idle connection after about 25 s instead of
// hours: 10 s of silence, then 3 probes 5 s apart. Failures are ignored; the socket then works
// as before, only without the probes.
void ProbeIdlePeer(int fd);

}  // namespace common
