#pragma once

namespace common {

// Whether console lines on `fd` get colour codes: only on an interactive terminal, with TERM not
// "dumb" and NO_COLOR not exactly "1" (any other NO_COLOR value leaves colours on).
bool WantsColour(int fd);

}  // namespace common
