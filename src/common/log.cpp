/*
 * Builds a whole line in memory and writes it unbuffered to the descriptor, so Fatal can exit
 * right after logging.
 */
#include "common/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace common {

void LogLine(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line(stamp, n);
    line.append(message);
    line.push_back('\n');
    // One write per line so that lines from different threads never interleave.
    std::size_t off = 0;
    // A short write resumes where it stopped; an error drops the rest.
    while (off < line.size()) {
        ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }
}

void Fatal(std::string_view message) {
    LogLine(message);
    // _Exit skips the usual exit handlers, so buffered output is flushed here.
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace common
