/*
 * Formats failed and slow statements, and messages of the layer itself, and hands each finished
 * entry to a sink. Trace drops fast successes, reports failures to the callback, then builds
 * either one JSON object or a coloured text entry. Both forms show the statement through
 * DisplayStatement, which puts the arguments in place and hides secret ones. Text entries get
 * their timestamp and final newline in write, while JSON entries carry their own and go straight
 * to the sink.
 */
#include "database/mysql/statement_log.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "common/log.h"
#include "common/log_escape.h"
#include "database/mysql/mysql_time.h"

namespace database {
namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kRed = "\033[31m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kMagenta = "\033[35m";
constexpr std::string_view kRedBold = "\033[31;1m";
constexpr std::string_view kBlueBold = "\033[34;1m";
constexpr std::string_view kMagentaBold = "\033[35;1m";

void writeStdout(std::string_view entry) {
    // One write per entry: a pipe or terminal then never shows two entries mixed.
    while (!entry.empty()) {
        // The call may accept just part of the entry, so the loop goes on with the remainder. An
        // error or a zero return drops what is left without reporting it.
        ssize_t n = ::write(STDOUT_FILENO, entry.data(), entry.size());
        if (n <= 0) return;
        entry.remove_prefix(static_cast<std::size_t>(n));
    }
}

void appendTime(std::string& out, common::Time t) {
    if (IsZero(t)) {
        out += "'0000-00-00 00:00:00'";
        return;
    }
    LocalTime l = ToLocal(t);
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "'%04d-%02d-%02d %02d:%02d:%02d", l.year, l.month, l.day,
                          l.hour, l.minute, l.second);
    out.append(buf, static_cast<std::size_t>(n));
    if (l.millisecond != 0) {
        // Trailing zeros are cut, so 120 ms becomes ".120" and then ".12", and 5 ms stays ".005".
        // The loop stops before the dot because a non-zero millisecond count has at least one
        // non-zero digit.
        std::string frac = {'.', static_cast<char>('0' + l.millisecond / 100),
                            static_cast<char>('0' + l.millisecond / 10 % 10),
                            static_cast<char>('0' + l.millisecond % 10)};
        while (frac.back() == '0') frac.pop_back();
        out += frac;
    }
    out.push_back('\'');
}

// A logged value may be whatever a client typed (a failed login logs the name), so it is
// escaped like every other logged value: it must not end the line or drive the terminal.
// A quote is plain ASCII and never part of a longer UTF-8 sequence, so escaping the pieces
// between quotes gives the same bytes as escaping the whole.
void appendText(std::string& out, std::string_view s) {
    out.push_back('\'');
    for (;;) {
        std::size_t quote = s.find('\'');
        // When no quote is left, substr with npos takes the whole rest and the loop ends. O'Brien
        // comes out as 'O''Brien'.
        common::AppendLogValue(out, s.substr(0, quote));
        if (quote == std::string_view::npos) break;
        out += "''";
        s.remove_prefix(quote + 1);
    }
    out.push_back('\'');
}

template <class N>
void appendNumber(std::string& out, N n) {
    char buf[32];
    // to_chars writes no terminating zero, so the end pointer it returns sets the length to
    // append.
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void appendValue(std::string& out, const Value& v) {
    // Tested before the type is looked at, so a secret shows the same text whatever it holds, a
    // NULL included.
    if (v.secret()) {
        out += "'<redacted>'";
        return;
    }
    std::visit(
        [&out](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out += "NULL";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::string_view>) {
                appendText(out, x);
            } else if constexpr (std::is_same_v<T, common::Time>) {
                appendTime(out, x);
            } else {
                // Takes every alternative not named above, so a new non-numeric type in Value
                // needs a branch of its own.
                appendNumber(out, x);
            }
        },
        v.get());
}

std::string position(const std::source_location& where) {
    std::string out = where.file_name();
    // Without a file name the line number is left out too, so no lone ":0" appears.
    if (out.empty()) return out;
    out.push_back(':');
    appendNumber(out, where.line());
    return out;
}

// "[12.345ms] ", with the blank that belongs to the duration's colour.
std::string durationPart(std::chrono::nanoseconds elapsed) {
    char buf[48];
    double ms = static_cast<double>(elapsed.count()) / 1e6;
    // For example, 12,345,678 ns is 12.345678 ms and prints as "[12.346ms] ".
    int n = std::snprintf(buf, sizeof buf, "[%.3fms] ", ms);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string rowsPart(std::optional<std::uint64_t> rows) {
    // The dash keeps an unknown count apart from a known count of 0.
    return "[rows:" + (rows ? std::to_string(*rows) : std::string("-")) + "]";
}

// One object per entry in the JSON log format: where, how long, how many rows, the statement as
// displayed and the error, with neither colours nor line breaks.
std::string jsonEntry(common::LogLevel level,
                      std::string_view msg,
                      const std::source_location& where,
                      const std::chrono::nanoseconds* elapsed,
                      std::optional<std::uint64_t> rows,
                      std::string_view statement,
                      std::string_view error) {
    std::string out = "{\"time\":\"";
    common::AppendLogTime(out, std::chrono::system_clock::now());
    out.append("\",\"level\":\"").append(common::LevelName(level)).append("\",\"msg\":\"");
    // `msg` goes in unescaped, unlike the position, statement and error, so callers must pass
    // fixed text without quotes, backslashes or control characters.
    out.append(msg).append("\",\"at\":");
    common::AppendLogJsonString(out, position(where));
    // A null `elapsed` marks an entry that belongs to no statement, and duration, rows and SQL are
    // then left out together. With a statement, an unknown row count is written as null.
    if (elapsed != nullptr) {
        char ms[32];
        int n = std::snprintf(ms, sizeof ms, "%.3f", static_cast<double>(elapsed->count()) / 1e6);
        out.append(",\"duration_ms\":").append(ms, n > 0 ? static_cast<std::size_t>(n) : 0);
        out.append(",\"rows\":").append(rows ? std::to_string(*rows) : "null");
        out.append(",\"sql\":");
        common::AppendLogJsonString(out, statement);
    }
    if (!error.empty()) {
        out.append(",\"error\":");
        common::AppendLogJsonString(out, error);
    }
    out.append("}\n");
    return out;
}

}  // namespace

std::string DisplayStatement(std::string_view sql, std::span<const Value> args) {
    std::string out;
    out.reserve(sql.size() + args.size() * 16);
    std::size_t next = 0;
    for (char c : sql) {
        // Arguments are used up from left to right. Once they run out, a further "?" is copied as
        // it stands: "a = ? AND b = ?" with the single argument 5 gives "a = 5 AND b = ?".
        // Inserted text goes to the output and is not scanned again, so a "?" inside a value takes
        // no argument.
        if (c == '?' && next < args.size()) {
            appendValue(out, args[next++]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

StatementLog::StatementLog() : sink_(writeStdout) {}

StatementLog::StatementLog(Sink sink) : sink_(std::move(sink)) {}

void StatementLog::Trace(const std::source_location& where,
                         std::chrono::nanoseconds elapsed,
                         std::optional<std::uint64_t> rows,
                         std::string_view sql,
                         std::span<const Value> args,
                         const std::string* error) const {
    // Leaves before any formatting, so an ordinary statement costs one comparison here. A success
    // of exactly 200 ms is still skipped, while a failure is logged however short it was.
    if (error == nullptr && elapsed <= kSlowThreshold) return;
    // Runs ahead of the choice of format, so failures are counted alike for JSON and text. The
    // callback gets the error text as received, before any escaping.
    if (error != nullptr && on_failure_) on_failure_(*error);
    if (common::CurrentLogFormat() == common::LogFormat::kJson) {
        std::string_view error_text = error != nullptr ? std::string_view(*error) : "";
        sink_(jsonEntry(error != nullptr ? common::LogLevel::kError : common::LogLevel::kWarn,
                        error != nullptr ? "statement failed" : "slow statement", where, &elapsed,
                        rows, DisplayStatement(sql, args), error_text));
        return;
    }
    std::string text;
    if (error != nullptr) {
        text.append(kRedBold).append(position(where)).append(" ");
        // The server's message may quote a value it was sent (a duplicate name, say).
        text.append(kMagentaBold);
        common::AppendLogValue(text, *error);
        text.append("\n").append(kReset);
        text.append(kYellow).append(durationPart(elapsed));
        text.append(kBlueBold).append(rowsPart(rows)).append(kReset);
        text.append(" ").append(DisplayStatement(sql, args));
    } else {
        text.append(kGreen).append(position(where)).append(" ");
        text.append(kYellow).append("SLOW SQL >= ");
        appendNumber(text, kSlowThreshold.count());
        text.append("ms\n").append(kReset);
        text.append(kRedBold).append(durationPart(elapsed));
        text.append(kYellow).append(rowsPart(rows));
        text.append(kMagenta).append(" ").append(DisplayStatement(sql, args)).append(kReset);
    }
    write(text);
}

void StatementLog::Error(const std::source_location& where, std::string_view message) const {
    if (common::CurrentLogFormat() == common::LogFormat::kJson) {
        // The null duration makes jsonEntry leave out the statement fields, so the empty statement
        // text passed here is not written.
        sink_(jsonEntry(common::LogLevel::kError, "database layer", where, nullptr, std::nullopt,
                        {}, message));
        return;
    }
    std::string text;
    text.append(kMagenta).append(position(where)).append("\n").append(kReset);
    text.append(kRed).append("[error] ").append(kReset).append(message);
    write(text);
}

void StatementLog::write(std::string_view text) const {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills a local struct instead of the shared buffer of localtime, which matters
    // because entries are written from many threads at once.
    localtime_r(&now, &local);
    std::string entry = "\r\n";
    char stamp[32];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    entry.append(stamp, n).append(text);
    // Entries from Trace end in SQL text or a colour reset and get their newline here, while a
    // message that already ends in one gets no second. back() is valid even for empty text, since
    // the entry starts with "\r\n".
    if (entry.back() != '\n') entry.push_back('\n');
    sink_(entry);
}

}  // namespace database
