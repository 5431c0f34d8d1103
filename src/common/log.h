#pragma once

#include <string_view>

namespace common {

// The process's standard logger: "YYYY/MM/DD HH:MM:SS message" on standard error, local time.
void LogLine(std::string_view message);

// Writes the line like LogLine, then ends the process with status 1 at once.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace common
