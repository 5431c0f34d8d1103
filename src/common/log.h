#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace common {

// How every log line of the process is written: today's console lines, or one JSON object per
// line for a log shipper.
enum class LogFormat { kText, kJson };
enum class LogLevel { kInfo, kWarn, kError, kFatal };

// Set once at start, before any other thread exists; kText until then.
void SetLogFormat(LogFormat format);
LogFormat CurrentLogFormat();

std::string_view LevelName(LogLevel level);  // "info", "warn", "error", "fatal"

// RFC 3339 with milliseconds and the local zone's offset: "2027-01-03T18:27:00.123+09:00".
void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t);

// The process's standard logger, on standard error: "YYYY/MM/DD HH:MM:SS message" in local
// time, or {"time":...,"level":...,"msg":...} in the JSON format.
void LogLine(std::string_view message, LogLevel level = LogLevel::kInfo);

// Writes the line like LogLine, then ends the process with status 1 at once.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace common
