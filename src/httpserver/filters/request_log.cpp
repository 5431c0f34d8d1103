#include "httpserver/filters/request_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/json_writer.h"
#include "common/log.h"
#include "common/terminal.h"
#include "httpserver/filters/duration.h"
#include "httpserver/filters/request_id.h"
#include "httpserver/filters/time_of_day.h"
#include "httpserver/protocol/method.h"

namespace httpserver {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kBlue = "\x1b[94m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kCyan = "\x1b[96m";
constexpr std::string_view kWhite = "\x1b[97m";
constexpr std::string_view kSeparator = " | ";
constexpr std::size_t kLatencyWidth = 13;
// A thread's line buffer is kept for the next request unless a huge value blew it up.
constexpr std::size_t kKeptLineCapacity = std::size_t{16} * 1024;
// A request this slow is logged even when only failures are.
constexpr std::chrono::seconds kSlowRequest{1};

std::string_view statusColour(int status) {
    if (status >= 200 && status < 300) return kGreen;
    if (status >= 300 && status < 400) return kBlue;
    if (status >= 400 && status < 500) return kYellow;
    return kRed;
}

std::string_view methodColour(std::string_view method) {
    struct Entry {
        std::string_view method;
        std::string_view colour;
    };
    static constexpr Entry kColours[] = {
        {"GET", kCyan},    {"POST", kGreen},   {"PUT", kYellow},   {"DELETE", kRed},
        {"PATCH", kWhite}, {"HEAD", kMagenta}, {"OPTIONS", kBlue},
    };
    for (const Entry& e : kColours) {
        if (e.method == method) return e.colour;
    }
    return kReset;
}

struct WriteResult {
    int error = 0;  // errno of the failure, 0 when everything was written
    bool partial = false;
};

WriteResult writeAll(int fd, std::string_view text) {
    WriteResult r;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r.error = n < 0 ? errno : EIO;
            return r;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
        r.partial = true;
    }
    return r;
}

// A pipe, a socket or a character device (a terminal, /dev/null).
bool takesWritesWhole(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode);
}

std::string errorText(int error) {
    char buf[256];
    return strerror_r(error, buf, sizeof buf);
}

// An error from behind the log, or a throw that no one caught, as an error value.
asio::awaitable<common::Status> passOn(Context& c) {
    try {
        co_return co_await c.Next();
    } catch (const std::exception& e) {
        co_return common::MakeError(e.what());
    } catch (...) {
        co_return common::MakeError("Internal Server Error");
    }
}

// The error reply is written here, before the line, so that the line shows the status that
// the client gets; the error goes no further up, so no one answers it twice.
void answerError(Context& c, const common::Error& error) {
    bool handled = false;
    try {
        handled = c.HandleError(error).ok();
    } catch (const std::exception& e) {
        common::LogLine(std::string("error handler threw: ") + e.what());
    } catch (...) {
        common::LogLine("error handler threw");
    }
    if (handled) return;
    c.SetStatus(500);
    if (c.ResponseBody().empty()) c.SetBody(kTextPlainUtf8, "Internal Server Error");
}

class RequestLog final {
public:
    explicit RequestLog(const RequestLogOptions& options)
        : out_(options.out),
          err_(options.err),
          json_(options.format == common::LogFormat::kJson),
          mode_(options.mode),
          colour_(!json_ && common::WantsColour(options.out)),
          whole_writes_(takesWritesWhole(options.out)),
          proxies_(options.proxies != nullptr && !options.proxies->empty() ? options.proxies
                                                                           : nullptr) {}

    // The time includes whatever the request spent suspended: it is what the client waited.
    asio::awaitable<common::Status> Handle(Context& c) {
        auto start = std::chrono::steady_clock::now();
        common::Status outcome = co_await passOn(c);
        finish(c, start, outcome);
        co_return common::Ok();
    }

private:
    // Kept out of the coroutine: the thread's line buffer is only ever used between two
    // suspensions, on the thread that resumed the request.
    void finish(Context& c,
                std::chrono::steady_clock::time_point start,
                const common::Status& outcome) {
        if (!outcome.ok()) answerError(c, outcome.error());
        auto elapsed = std::chrono::steady_clock::now() - start;
        const std::string id = RequestIdFor(c.Header("X-Request-Id"));
        c.SetHeader("X-Request-Id", id);
        if (!wanted(c.StatusCode(), elapsed)) return;
        const common::Error* error = outcome.ok() ? nullptr : &outcome.error();
        thread_local std::string line;
        line.clear();
        if (json_) {
            const bool head = c.KnownMethod() == Method::kHead;
            composeJson(line, c, elapsed, error, id, head ? 0 : c.ResponseBody().size());
        } else {
            compose(line, c, elapsed, error);
        }
        write(line);
        if (line.capacity() > kKeptLineCapacity) std::string().swap(line);
    }

    bool wanted(int status, std::chrono::steady_clock::duration elapsed) const {
        switch (mode_) {
            case RequestLogMode::kAll:
                return true;
            case RequestLogMode::kErrorsAndSlow:
                return status >= 500 || elapsed >= kSlowRequest;
            case RequestLogMode::kOff:
                break;
        }
        return false;
    }

    void compose(std::string& line,
                 const Context& c,
                 std::chrono::nanoseconds elapsed,
                 const common::Error* error) const;
    void composeJson(std::string& line,
                     const Context& c,
                     std::chrono::nanoseconds elapsed,
                     const common::Error* error,
                     std::string_view id,
                     std::size_t bytes_out) const;
    void appendLatency(std::string& line, std::chrono::nanoseconds elapsed) const;
    void appendTinted(std::string& line, std::string_view colour, std::string_view value) const;
    void write(std::string_view line);
    // Says why a line could not be written; the caller holds write_mu_ alone.
    void report(const WriteResult& first);

    const int out_;
    const int err_;
    const bool json_;
    const RequestLogMode mode_;
    const bool colour_;
    const bool whole_writes_;        // see Write
    const TrustedProxies* proxies_;  // null: the ip field is the peer
    TimeOfDayClock clock_;
    std::shared_mutex write_mu_;
};

void RequestLog::compose(std::string& line,
                         const Context& c,
                         std::chrono::nanoseconds elapsed,
                         const common::Error* error) const {
    TimeOfDayText time = clock_.Read();
    line.append(time.data(), time.size()).append(kSeparator);
    char status[16];
    auto [end, ec] = std::to_chars(status, status + sizeof status, c.StatusCode());
    (void)ec;  // an int always fits
    appendTinted(line, statusColour(c.StatusCode()), std::string_view(status, end - status));
    line.append(kSeparator);
    appendLatency(line, elapsed);
    line.append(kSeparator);
    AppendLogValue(line,
                   proxies_ != nullptr ? proxies_->ClientAddress(c.Ip(), c.request()) : c.Ip());
    line.append(kSeparator);
    appendTinted(line, methodColour(c.Method()), c.Method());
    line.append(kSeparator);
    AppendLogValue(line, c.Path());
    line.append(kSeparator);
    if (error != nullptr) {
        appendTinted(line, kRed, error->message);
    } else {
        line.push_back('-');
    }
    line.push_back('\n');
}

// Field names as log shippers commonly expect them; the values from outside are escaped for
// JSON and for a terminal alike.
void RequestLog::composeJson(std::string& line,
                             const Context& c,
                             std::chrono::nanoseconds elapsed,
                             const common::Error* error,
                             std::string_view id,
                             std::size_t bytes_out) const {
    const int status = c.StatusCode();
    const std::string_view level = status >= 500 ? "error" : status >= 400 ? "warn" : "info";
    auto text = [&line](std::string_view key, std::string_view value) {
        line.append(",\"").append(key).append("\":");
        common::AppendLogJsonString(line, value);
    };
    line.append("{\"time\":\"");
    common::AppendLogTime(line, std::chrono::system_clock::now());
    line.append("\",\"level\":\"").append(level).append("\",\"msg\":\"request\"");
    text("method", c.Method());
    text("path", c.Path());
    if (std::string_view route = c.RoutePattern(); !route.empty()) text("route", route);
    line.append(",\"status\":").append(std::to_string(status));
    char ms[32];
    int n = std::snprintf(ms, sizeof ms, "%.3f", static_cast<double>(elapsed.count()) / 1e6);
    line.append(",\"duration_ms\":").append(ms, n > 0 ? static_cast<std::size_t>(n) : 0);
    text("client", proxies_ != nullptr ? proxies_->ClientAddress(c.Ip(), c.request()) : c.Ip());
    text("user_agent", c.Header("User-Agent"));
    line.append(",\"bytes_out\":").append(std::to_string(bytes_out));
    text("request_id", id);
    std::string_view traceparent = c.Header("traceparent");
    if (std::string_view trace = TraceIdOf(traceparent); !trace.empty()) {
        text("trace_id", trace);
        text("traceparent", traceparent);
    }
    if (error != nullptr) text("error", error->message);
    line.append("}\n");
}

// Right-aligned in a field of kLatencyWidth characters; "µ" is one character of two bytes.
void RequestLog::appendLatency(std::string& line, std::chrono::nanoseconds elapsed) const {
    char text[kDurationTextMax];
    std::size_t n = FormatDuration(elapsed, text);
    std::size_t width = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++width;
    }
    if (width < kLatencyWidth) line.append(kLatencyWidth - width, ' ');
    line.append(text, n);
}

// Our own colour codes are the only control bytes a line may carry; the value never adds any.
void RequestLog::appendTinted(std::string& line,
                              std::string_view colour,
                              std::string_view value) const {
    if (colour_) line.append(colour);
    AppendLogValue(line, value);
    if (colour_) line.append(kReset);
}

// One write() of at most PIPE_BUF bytes reaches a pipe, a terminal or a socket whole, so on
// those lines that short only keep the longer ones out, and the loops do not queue for each
// other at every request. A longer line, which a pipe may take in pieces, every line to a file
// (whose writers may share one position), and every report of a failure write alone.
void RequestLog::write(std::string_view line) {
    if (whole_writes_ && line.size() <= PIPE_BUF) {
        std::shared_lock lock(write_mu_);
        WriteResult first = writeAll(out_, line);
        if (first.error == 0) return;
        lock.unlock();
        std::lock_guard alone(write_mu_);
        report(first);
        return;
    }
    std::lock_guard lock(write_mu_);
    WriteResult first = writeAll(out_, line);
    if (first.error == 0) return;
    report(first);
}

void RequestLog::report(const WriteResult& first) {
    // A line cut short is ended first, so that the report starts a line of its own.
    std::string report = first.partial ? "\n" : "";
    report.append(errorText(first.error)).push_back('\n');
    WriteResult second = writeAll(out_, report);
    if (second.error == 0) return;
    std::string last = "Failed to write to log, " + errorText(second.error) + "\n";
    (void)writeAll(err_, last);
}

}  // namespace

RequestFn NewRequestLog(RequestLogOptions options) {
    auto log = std::make_shared<RequestLog>(options);
    return [log](Context& c) { return log->Handle(c); };
}

}  // namespace httpserver
