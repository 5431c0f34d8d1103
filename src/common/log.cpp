/*
 * Builds each log line whole in a string, as text or JSON, and hands it to standard error through
 * write(), bypassing stdio buffers. The format is a plain global that LogLine reads without a
 * lock, so it has to be set before other threads start.
 */
#include "common/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "common/log_escape.h"

namespace common {
namespace {

LogFormat log_format = LogFormat::kText;

void writeLine(const std::string& line) {
    // One write per line so that lines from different threads never interleave.
    std::size_t off = 0;
    // A short write resumes at the first unsent byte; an error drops the rest of the line, and the
    // caller is not told.
    while (off < line.size()) {
        ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }
}

}  // namespace

void SetLogFormat(LogFormat format) { log_format = format; }

LogFormat CurrentLogFormat() { return log_format; }

std::string_view LevelName(LogLevel level) {
    switch (level) {
        case LogLevel::kInfo:
            return "info";
        case LogLevel::kWarn:
            return "warn";
        case LogLevel::kError:
            return "error";
        case LogLevel::kFatal:
            break;
    }
    // Outside the switch, so a value that is no enumerator also reads as "fatal".
    return "fatal";
}

void AppendLogTime(std::string& out, std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    const long offset_minutes = local.tm_gmtoff / 60;
    // The sign is printed separately, so the parts must be non-negative: -210 minutes gives '-', 3
    // and 30, hence "-03:30".
    const long zone = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char text[48];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, static_cast<int>(millis),
                          offset_minutes < 0 ? '-' : '+', zone / 60, zone % 60);
    if (n > 0) out.append(text, static_cast<std::size_t>(n));
}

void LogLine(std::string_view message, LogLevel level) {
    std::string line;
    if (log_format == LogFormat::kJson) {
        line = "{\"time\":\"";
        AppendLogTime(line, std::chrono::system_clock::now());
        // Stops at the colon because AppendLogJsonString adds the quotes around the message
        // itself.
        line.append("\",\"level\":\"").append(LevelName(level)).append("\",\"msg\":");
        AppendLogJsonString(line, message);
        line.append("}\n");
        writeLine(line);
        return;
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    line.assign(stamp, n);
    // Copied byte for byte, so a newline in the message splits the line here, unlike in JSON.
    line.append(message);
    line.push_back('\n');
    writeLine(line);
}

void Fatal(std::string_view message) {
    LogLine(message, LogLevel::kFatal);
    // _Exit flushes no stdio buffers and runs no destructors or atexit handlers, so pending stdout
    // text would be lost without this.
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace common
