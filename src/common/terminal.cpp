/*
 * Decides from the descriptor and two environment variables, read afresh at each call.
 */
#include "common/terminal.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace common {

bool WantsColour(int fd) {
    if (isatty(fd) == 0) return false;
    const char* term = std::getenv("TERM");
    // An unset TERM does not rule colour out.
    if (term != nullptr && std::string_view(term) == "dumb") return false;
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || std::string_view(no_colour) != "1";
}

}  // namespace common
