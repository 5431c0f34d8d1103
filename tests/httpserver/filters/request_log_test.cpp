/*
 * Checks the request log from the outside: an app with the log installed serves requests over
 * loopback, and the tests compare what lands in a file, pseudo-terminal or pipe with the reply the
 * client got. LoggedApp supplies the routes and the error handler, and the table-driven tests send
 * one request per row and then read the new line. Text lines are taken apart with kLine or
 * Columns, JSON lines with simdjson. Two tests need no server and check value escaping and the
 * choice of colour directly. An output has to be created before the server that logs to it and has
 * to outlive it, and TerminalEnv has to be in force while that server is built.
 */
#include "httpserver/filters/request_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/terminal.h"
#include "httpserver/app.h"
#include "httpserver/filters/time_of_day.h"
#include "log_support.h"

namespace httpserver {
namespace {

using testing::Ask;
using testing::Columns;
using testing::FileSink;
using testing::PtySink;
using testing::SplitLines;

// Sets TERM and NO_COLOR for one scope (nullptr: unset) and puts the old values back.
class TerminalEnv {
public:
    // Both old values are saved before either variable is changed. The indexes given here, 0 for
    // TERM and 1 for NO_COLOR, are the ones the destructor reads back.
    TerminalEnv(const char* term, const char* no_colour) {
        save("TERM", 0);
        save("NO_COLOR", 1);
        set("TERM", term);
        set("NO_COLOR", no_colour);
    }
    ~TerminalEnv() {
        set("TERM", saved_[0] ? saved_[0]->c_str() : nullptr);
        set("NO_COLOR", saved_[1] ? saved_[1]->c_str() : nullptr);
    }

private:
    // Copies the text, because a pointer from getenv may stop being valid once setenv or unsetenv
    // runs. A variable that is not set leaves its slot empty, which differs from one set to the
    // empty string.
    void save(const char* name, int i) {
        if (const char* v = std::getenv(name)) saved_[i] = v;
    }
    // The 1 makes setenv replace an existing value; with 0 it would silently keep the old one.
    static void set(const char* name, const char* value) {
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    std::optional<std::string> saved_[2];
};

TEST(LogValue, EscapesEverythingThatCouldDriveATerminal) {
    struct Case {
        std::string_view value;
        std::string_view logged;
    };
    // The expected forms follow a few rules: well-formed UTF-8 passes, control bytes and bidi
    // controls become \xNN for each byte, and malformed sequences are escaped byte by byte. A
    // backslash becomes \x5c, so text that merely looks like an escape cannot be mistaken for one.
    // The length 12 keeps the embedded nul in its row. Some literals are split because a hex
    // escape would otherwise swallow the digits after it, as in \x9b followed by 31m.
    const Case cases[] = {
        {"/api/announcements", "/api/announcements"},
        {"/a%1B%5B2J?x=~!", "/a%1B%5B2J?x=~!"},
        {"/공지/ü/😀", "/공지/ü/😀"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"line\r\nforged", "line\\x0d\\x0aforged"},
        {std::string_view("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\x09del\\x7f"},
        {"back\\x1b", "back\\x5cx1b"},
        {"csi \xc2\x9b"
         "31m, nbsp \xc2\xa0",
         "csi \\xc2\\x9b31m, nbsp \xc2\xa0"},
        {"raw csi \x9b"
         "31m",
         "raw csi \\x9b31m"},
        {"rlo \xe2\x80\xae"
         "gpj.exe, lre \xe2\x80\xaa, lri \xe2\x81\xa6, pdi \xe2\x81\xa9",
         "rlo \\xe2\\x80\\xaegpj.exe, lre \\xe2\\x80\\xaa, lri \\xe2\\x81\\xa6, pdi "
         "\\xe2\\x81\\xa9"},
        {"beside bidi: nnbsp \xe2\x80\xaf, u+2065 \xe2\x81\xa5, u+206a \xe2\x81\xaa",
         "beside bidi: nnbsp \xe2\x80\xaf, u+2065 \xe2\x81\xa5, u+206a \xe2\x81\xaa"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
        {"cut \xea\xb0", "cut \\xea\\xb0"},
        {"cut then ascii \xea"
         "A",
         "cut then ascii \\xeaA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // The text already in the buffer shows that the value is appended and that what stood
        // before it stays untouched.
        std::string out = "prefix:";
        AppendLogValue(out, c.value);
        EXPECT_EQ(out, "prefix:" + std::string(c.logged));
    }
}

TEST(LogColour, OnlyOnATerminalThatWantsColour) {
    PtySink pty;
    ASSERT_TRUE(pty.ok());
    FileSink file;
    struct Case {
        bool terminal;
        const char* term;
        const char* no_colour;
        bool colour;
    };
    // Colour needs a terminal, a TERM other than "dumb" and a NO_COLOR other than "1". The rows
    // with "true", "0" and an empty NO_COLOR keep the colour, so just having the variable set does
    // not turn it off. An unset TERM does not turn it off either.
    const Case cases[] = {
        {true, "xterm-256color", nullptr, true},
        {false, "xterm-256color", nullptr, false},
        {true, "dumb", nullptr, false},
        {true, "xterm", "1", false},
        {true, "xterm", "true", true},
        {true, "xterm", "0", true},
        {true, "xterm", "", true},
        {true, nullptr, nullptr, true},
        {true, "dumb", "true", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.terminal ? "pty" : "file") +
                     " TERM=" + (c.term ? c.term : "(unset)") +
                     " NO_COLOR=" + (c.no_colour ? c.no_colour : "(unset)"));
        TerminalEnv env(c.term, c.no_colour);
        EXPECT_EQ(common::WantsColour(c.terminal ? pty.fd() : file.fd()), c.colour);
    }
}

// The handler owns a copy of the body because it runs after this function has returned. The
// captures of a coroutine lambda live in the lambda object and not in the coroutine frame, so the
// stored handler must outlive each of its calls.
RequestFn reply(std::string body) {
    return [body](Context& c) -> asio::awaitable<common::Status> {
        c.SetBody("text/plain", body);
        co_return common::Ok();
    };
}

// A non-empty body_first is set before the error is returned. That gives a response which already
// holds a body when the error handling starts, as /unanswerable-with-body needs.
RequestFn fail(common::Error error, std::string body_first = {}) {
    return [error, body_first](Context& c) -> asio::awaitable<common::Status> {
        if (!body_first.empty()) c.SetBody("text/plain", body_first);
        co_return error;
    };
}

// An app on a free port with the request log first, as start-up builds it, behind which
// routes produce every kind of outcome. The error handler counts its calls and refuses the
// errors whose text begins "unanswerable".
class LoggedApp {
public:
    // The error handler captures this, so the object must stay where it was built; tests that
    // build it late use optional::emplace, which constructs it in place.
    explicit LoggedApp(RequestLogOptions log) {
        Settings settings;
        settings.error_handler = [this](Context& c, const common::Error& e) -> common::Status {
            // Counted before the refusal, so a refused error also counts as one call.
            ++error_handler_calls;
            if (e.message.starts_with("unanswerable")) return common::MakeError("no reply");
            return WriteErrorReply(c, e);
        };
        app = std::make_unique<App>(std::move(settings));
        app->Use(NewRequestLog(log));
        app->Get("/ok", {reply("fine")});
        app->Get("/fail", {fail(common::MakeError(common::ErrorCode::kTooLarge, "too big"))});
        app->Get("/fail-plain", {fail(common::MakeError("db gone"))});
        // With no co_await or co_return in it, this lambda is an ordinary function: it throws
        // while being called, before there is an awaitable to wait on. /throw-later covers the
        // other case, an exception that comes out of a running coroutine.
        app->Get("/throw", {[](Context&) -> asio::awaitable<common::Status> {
                     throw std::runtime_error("boom");
                 }});
        app->Get("/throw-later", {[](Context&) -> asio::awaitable<common::Status> {
                     // Suspends the coroutine and resumes it from the executor's queue, so the
                     // throw happens after the handler's first suspension.
                     co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                     throw std::runtime_error("boom");
                 }});
        app->Get("/sleep", {[](Context& c) -> asio::awaitable<common::Status> {
                     // A timer suspends only this coroutine, whereas a sleeping thread would hold
                     // up everything else on its loop.
                     asio::steady_timer timer(co_await asio::this_coro::executor,
                                              std::chrono::milliseconds(150));
                     co_await timer.async_wait(asio::use_awaitable);
                     c.SetBody("text/plain", "slept");
                     co_return common::Ok();
                 }});
        app->Get("/unanswerable", {fail(common::MakeError("unanswerable"))});
        app->Get("/unanswerable-with-body", {fail(common::MakeError("unanswerable"), "partial")});
        // The request body becomes the error text, so a test can choose every byte of it.
        app->Post("/echo-error", {[](Context& c) -> asio::awaitable<common::Status> {
                      co_return common::MakeError(std::string(c.Body()));
                  }});
        // Any method; the status is the last path segment.
        app->Use("/status", {[](Context& c) -> asio::awaitable<common::Status> {
                     std::string_view path = c.Path();
                     // For "/status/404" the last slash is at index 7, so the text from index 8,
                     // "404", becomes the status. The copy into a string supplies the terminating
                     // nul that atoi needs and a string_view does not promise. No error is
                     // returned, whatever the status.
                     c.SetStatus(std::atoi(std::string(path.substr(path.rfind('/') + 1)).c_str()));
                     co_return common::Ok();
                 }});
        // The result is kept because a fatal gtest assertion cannot be used in a constructor; each
        // test asserts started before it sends anything.
        started = app->Start("127.0.0.1:0").ok();
    }
    std::uint16_t port() const { return app->port(); }

    std::unique_ptr<App> app;
    // Atomic because the server's threads add to it while the test thread resets and reads it.
    std::atomic<int> error_handler_calls{0};
    bool started = false;
};

class RequestLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.started); }

    // Declared before the server, which takes its descriptor, and therefore destroyed after it, so
    // the descriptor's owner is still there while the server shuts down.
    FileSink sink;
    LoggedApp server{{sink.fd(), STDERR_FILENO}};
};

// "HH:MM:SS | status | latency(13) | ip | method | path | error"
const std::regex kLine(
    R"(^(\d\d:\d\d:\d\d) \| (\d{3}) \| ( *(\d+(\.\d+)?(ns|µs|ms|s)|\d+m[\d.]+s)) \| )"
    R"(127\.0\.0\.1 \| ([A-Z]+) \| ([^ ]*) \| (.*)\n$)");

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "µs" is
// three bytes but two characters, so a byte count would give the wrong width for a latency in
// microseconds.
std::size_t characterCount(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

TEST_F(RequestLogTest, WritesOneLinePerRequestInTheLayout) {
    struct Case {
        std::string_view method, target;
        std::string_view status, path;
    };
    // The logged path loses its query and fragment but is otherwise what the client sent: case,
    // trailing slashes, %2F and ".." all stay. The second row also shows that "/OK/" reaches the
    // route "/ok".
    const Case cases[] = {
        {"GET", "/ok?x=1#frag", "200", "/ok"},
        {"HEAD", "/OK/", "200", "/OK/"},
        {"PUT", "/status/201", "201", "/status/201"},
        {"GET", "/a%2Fb/../c//", "404", "/a%2Fb/../c//"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::size_t before = SplitLines(sink.Text()).size();
        ASSERT_TRUE(Ask(server.port(), c.method, c.target));
        std::vector<std::string> lines = SplitLines(sink.Text());
        ASSERT_EQ(lines.size(), before + 1);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines.back(), m, kLine)) << lines.back();
        // Groups of kLine: 1 is the time, 2 the status, 3 the latency with its padding, 7 the
        // method, 8 the path and 9 the error. Groups 4 to 6 are nested inside the latency, so a
        // new bracket there would shift the later numbers.
        EXPECT_EQ(m[2].str(), c.status);
        EXPECT_EQ(characterCount(m[3].str()), 13u) << m[3];
        EXPECT_EQ(m[7].str(), c.method);
        EXPECT_EQ(m[8].str(), c.path);
        EXPECT_EQ(m[9].str(), c.status == "404"
                                  ? "Cannot " + std::string(c.method) + " " + std::string(c.path)
                                  : "-");
    }
}

TEST_F(RequestLogTest, AnswersAnErrorOnceAndLogsItsText) {
    struct Case {
        std::string_view method, target;
        int status;
        std::string_view body, error_column;
    };
    // The last two rows have an error handler that fails itself. The reply is then a 500 with the
    // body already set, or the standard text if there is none, while the log keeps the original
    // error and not the handler's "no reply".
    const Case cases[] = {
        {"GET", "/nothing", 404, "Cannot GET /nothing", "Cannot GET /nothing"},
        {"GET", "/a<b", 404, "Cannot GET /a&lt;b", "Cannot GET /a&lt;b"},
        {"DELETE", "/ok", 405, "Method Not Allowed", "Method Not Allowed"},
        {"GET", "/fail", 413, "too big", "too big"},
        {"GET", "/fail-plain", 500, "db gone", "db gone"},
        {"GET", "/throw", 500, "boom", "boom"},
        {"GET", "/throw-later", 500, "boom", "boom"},
        {"GET", "/unanswerable", 500, "Internal Server Error", "unanswerable"},
        {"GET", "/unanswerable-with-body", 500, "partial", "unanswerable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        server.error_handler_calls = 0;
        std::size_t before = SplitLines(sink.Text()).size();
        std::optional<testing::RawReply> reply = Ask(server.port(), c.method, c.target);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        // Unmatched routes, wrong methods and exceptions must go through the error handler exactly
        // once too, just like returned errors.
        EXPECT_EQ(server.error_handler_calls.load(), 1);
        std::vector<std::string> lines = SplitLines(sink.Text());
        ASSERT_EQ(lines.size(), before + 1);
        std::vector<std::string> columns = Columns(lines.back());
        ASSERT_EQ(columns.size(), 7u) << lines.back();
        EXPECT_EQ(columns[1], std::to_string(c.status));
        EXPECT_EQ(columns[6], c.error_column);
    }
}

// The JSON line: one object a line with every field a log shipper needs, the id the reply
// carries, and the trace id of a valid traceparent.
TEST(RequestLogJson, OneObjectALineWithTheRequestsFields) {
    FileSink sink;
    LoggedApp server({.out = sink.fd(), .format = common::LogFormat::kJson});
    ASSERT_TRUE(server.started);
    const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
    const std::string traceparent = "00-" + trace + "-00f067aa0ba902b7-01";
    struct Case {
        std::string method, target, headers;
        std::string level, route, error, request_id, trace_id;
        std::int64_t status, bytes_out;
    };
    // An empty request_id here means that the id is not fixed in advance, only that log and reply
    // must agree; an empty route, error or trace_id means that the field must be absent. bytes_out
    // counts body bytes: "fine" gives 4 but 0 for HEAD, and the last row gives 16, 11 for "Cannot
    // GET ", 2 for "/a" and 3 for the bidi character.
    const Case cases[] = {
        {"GET", "/ok?x=1",
         "X-Request-Id: abc-123\r\nUser-Agent: probe/1\r\ntraceparent: " + traceparent + "\r\n",
         "info", "/ok", "", "abc-123", trace, 200, 4},
        {"HEAD", "/ok", "", "info", "/ok", "", "", "", 200, 0},
        {"GET", "/fail-plain", "X-Request-Id: not safe\r\ntraceparent: 00-bad\r\n", "error",
         "/fail-plain", "db gone", "", "", 500, 7},
        // A path that would make a terminal show the rest of its line backwards.
        {"GET", "/a\xe2\x80\xae", "", "warn", "", "Cannot GET /a\xe2\x80\xae", "", "", 404, 16},
    };
    const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
    // Parsed values live inside the parser and last only until its next parse, so o must not be
    // used beyond its own round of the loop.
    simdjson::dom::parser parser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        std::size_t before = SplitLines(sink.Text()).size();
        std::optional<testing::RawReply> reply = Ask(server.port(), c.method, c.target, c.headers);
        ASSERT_TRUE(reply);
        ASSERT_TRUE(reply->Header("X-Request-Id"));
        const std::string id = *reply->Header("X-Request-Id");
        if (!c.request_id.empty()) {
            EXPECT_EQ(id, c.request_id);
        }
        std::vector<std::string> lines = SplitLines(sink.Text());
        ASSERT_EQ(lines.size(), before + 1);
        const std::string& line = lines.back();
        // The raw character must not appear, yet the parsed path below must still equal the
        // target, so the log has to write it as a JSON escape.
        EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << line;
        simdjson::dom::object o;
        ASSERT_EQ(parser.parse(line).get(o), simdjson::SUCCESS) << line;
        auto text = [&o](const char* key) {
            std::string_view v;
            return o[key].get(v) == simdjson::SUCCESS ? std::string(v) : std::string("<none>");
        };
        auto number = [&o](const char* key) {
            std::int64_t v = -1;
            return o[key].get(v) == simdjson::SUCCESS ? v : -1;
        };
        EXPECT_TRUE(std::regex_match(text("time"), time)) << text("time");
        EXPECT_EQ(text("level"), c.level);
        EXPECT_EQ(text("msg"), "request");
        EXPECT_EQ(text("method"), c.method);
        EXPECT_EQ(text("path"), c.target.substr(0, c.target.find('?')));
        EXPECT_EQ(text("route"), c.route.empty() ? "<none>" : c.route);
        EXPECT_EQ(number("status"), c.status);
        double ms = -1;
        EXPECT_EQ(o["duration_ms"].get(ms), simdjson::SUCCESS);
        EXPECT_GE(ms, 0);
        EXPECT_EQ(text("client"), "127.0.0.1");
        EXPECT_EQ(text("user_agent"),
                  c.headers.find("User-Agent") == std::string::npos ? "" : "probe/1");
        EXPECT_EQ(number("bytes_out"), c.bytes_out);
        EXPECT_EQ(text("request_id"), id);
        EXPECT_EQ(text("trace_id"), c.trace_id.empty() ? "<none>" : c.trace_id);
        EXPECT_EQ(text("traceparent"), c.trace_id.empty() ? "<none>" : traceparent);
        EXPECT_EQ(text("error"), c.error.empty() ? "<none>" : c.error);
    }
}

// Only failures (and slow requests) or nothing at all; the reply's id is there either way.
TEST(RequestLogModes, ErrorsOnlyOrNothing) {
    struct Case {
        RequestLogMode mode;
        std::string target;
        bool logged;
    };
    // In kErrorsAndSlow the 404 row stays silent and the 503 row is logged although its handler
    // returns Ok, so the status counts even when there is no error.
    const Case cases[] = {
        {RequestLogMode::kErrorsAndSlow, "/ok", false},
        {RequestLogMode::kErrorsAndSlow, "/status/404", false},
        {RequestLogMode::kErrorsAndSlow, "/fail-plain", true},
        {RequestLogMode::kErrorsAndSlow, "/status/503", true},
        {RequestLogMode::kOff, "/fail-plain", false},
        {RequestLogMode::kAll, "/ok", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + (c.mode == RequestLogMode::kOff ? " off" : ""));
        // A new sink and server for each row, so the line count at the end belongs to this one
        // request.
        FileSink sink;
        LoggedApp server({.out = sink.fd(), .mode = c.mode});
        ASSERT_TRUE(server.started);
        std::optional<testing::RawReply> reply = Ask(server.port(), "GET", c.target);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->Header("X-Request-Id"));
        EXPECT_EQ(SplitLines(sink.Text()).size(), c.logged ? 1u : 0u);
    }
}

TEST_F(RequestLogTest, TimesTheWholeRequestIncludingItsSuspension) {
    std::size_t before = SplitLines(sink.Text()).size();
    std::optional<testing::RawReply> reply = Ask(server.port(), "GET", "/sleep");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "slept");
    std::vector<std::string> lines = SplitLines(sink.Text());
    ASSERT_EQ(lines.size(), before + 1);
    std::vector<std::string> columns = Columns(lines.back());
    ASSERT_EQ(columns.size(), 7u) << lines.back();
    // "150.2ms", or seconds on a very slow machine.
    std::string latency = columns[2].substr(columns[2].find_first_not_of(' '));
    bool ms = latency.ends_with("ms");
    // "ms", "µs" and "ns" also end in "s", so they are ruled out before the text is taken as
    // seconds. The search for 'm' rejects a form with minutes such as "1m2.5s".
    bool seconds = !ms && latency.ends_with("s") && !latency.ends_with("µs") &&
                   !latency.ends_with("ns") && latency.find('m') == std::string::npos;
    ASSERT_TRUE(ms || seconds) << latency;
    if (ms) {
        // atof stops at the unit, so "150.2ms" reads as 150.2. There is only a lower bound, since
        // a busy machine may take longer than the timer asks.
        EXPECT_GE(std::atof(latency.c_str()), 150.0) << latency;
    }
}

// 8 clients send 40 requests each at once; the lines that `text` then returns must be one whole
// line per request.
void expectOneWholeLinePerConcurrentRequest(std::uint16_t port,
                                            const std::function<std::string()>& text) {
    constexpr int kThreads = 8, kRequests = 40;
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads are starting.
        threads.emplace_back([&, t] {
            testing::RawClient client(port);
            for (int r = 0; r < kRequests; ++r) {
                std::string path = "/t" + std::to_string(t) + "/r" + std::to_string(r);
                client.Send("GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n");
                // The threads only count replies; the assertion waits until they have been joined,
                // so a failure is reported from the test's own thread.
                if (client.ReadReply()) ++answered;
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(answered.load(), kThreads * kRequests);
    std::set<std::string> paths;
    for (const std::string& line : SplitLines(text())) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
        // Both columns come from the same request, so a line put together from two requests fails
        // here even if it fits the pattern.
        EXPECT_EQ(m[9].str(), "Cannot GET " + m[8].str());
        paths.insert(m[8]);
    }
    // Each request has its own path, such as /t3/r17, so 8 * 40 = 320 distinct paths mean that no
    // request lost its line.
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kRequests));
}

// A file: the loops write one after the other, since they share its position.
TEST_F(RequestLogTest, LinesOfConcurrentRequestsNeverMix) {
    expectOneWholeLinePerConcurrentRequest(server.port(), [&] { return sink.Text(); });
}

// A pipe takes each short line whole, so the loops write at the same time.
TEST(RequestLogPipe, LinesOfConcurrentRequestsNeverMixOrGoMissing) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string got;
    // Empties the pipe while the server runs, so that writers do not stall on a full one. The loop
    // ends when read returns 0, which takes the closing of the write end.
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    {
        LoggedApp server({fds[1], STDERR_FILENO});
        ASSERT_TRUE(server.started);
        expectOneWholeLinePerConcurrentRequest(server.port(), [&] {
            // Everything written so far, once the reader has taken it.
            ::close(fds[1]);
            // After the join no other thread touches got, so it can be read without a lock.
            reader.join();
            return got;
        });
    }
    // A failed assertion in the helper returns before the callback has run, leaving the reader
    // still waiting. It has to be joined here, since destroying a joinable std::thread ends the
    // process.
    if (reader.joinable()) {
        ::close(fds[1]);
        reader.join();
    }
    ::close(fds[0]);
}

// The text is computed when the log is created; a clock that never refreshed it would show
// that moment here, more than a second behind.
TEST_F(RequestLogTest, TimeOfDayIsKeptCurrent) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    std::time_t before = std::time(nullptr);
    ASSERT_TRUE(Ask(server.port(), "GET", "/ok"));
    std::time_t after = std::time(nullptr);
    std::smatch m;
    std::string line = SplitLines(sink.Text()).back();
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    std::set<std::string> recent;
    // Accepts the second before the request as well, since the kept text may lag slightly, and
    // runs up to after in case the request crossed a second. With before at 100 and after at 101,
    // the texts for 99, 100 and 101 pass.
    for (std::time_t t = before - 1; t <= after; ++t) {
        TimeOfDayText text = FormatTimeOfDay(t);
        recent.emplace(text.data(), text.size());
    }
    EXPECT_TRUE(recent.contains(m[1].str())) << m[1];
}

// Colour codes of our own, then the line without them.
struct Tints {
    std::vector<std::string> codes;
    std::string plain;
};

// Takes out only sequences of the form ESC [ digits m, collecting the digits in order: a green 200
// gives the codes 92 and 0 and the plain text "200". Any other escape sequence stays in plain,
// where the checks on the rest of the line can find it.
Tints splitTints(const std::string& line) {
    static const std::regex kSgr("\x1b\\[(\\d+)m");
    Tints t;
    for (std::sregex_iterator it(line.begin(), line.end(), kSgr), end; it != end; ++it) {
        t.codes.push_back((*it)[1]);
    }
    t.plain = std::regex_replace(line, kSgr, "");
    return t;
}

TEST(RequestLogColour, TintsStatusMethodAndErrorOnATerminal) {
    PtySink pty;
    ASSERT_TRUE(pty.ok());
    std::optional<LoggedApp> server;
    {
        // Covers only the building of the server; the requests come after the old environment is
        // back, so the choice of colour must already have been made by then.
        TerminalEnv env("xterm-256color", nullptr);
        server.emplace(RequestLogOptions{pty.fd(), STDERR_FILENO});
    }
    ASSERT_TRUE(server->started);
    struct Case {
        std::string_view method, target;
        std::vector<std::string> codes;  // status, reset, method, reset[, error, reset]
    };
    // The statuses sit at or near the edges of their classes: 2xx gives 92, 3xx 94, 4xx 93, and
    // both 500 and 101 give 91. TRACE has no tint of its own and gets code 0. Only the /nothing
    // row has an error text, hence its third pair of codes; a "-" in that column is left plain.
    const Case cases[] = {
        {"GET", "/status/200", {"92", "0", "96", "0"}},
        {"POST", "/status/299", {"92", "0", "92", "0"}},
        {"PUT", "/status/301", {"94", "0", "93", "0"}},
        {"DELETE", "/status/399", {"94", "0", "91", "0"}},
        {"PATCH", "/status/400", {"93", "0", "97", "0"}},
        {"HEAD", "/status/499", {"93", "0", "95", "0"}},
        {"OPTIONS", "/status/500", {"91", "0", "94", "0"}},
        {"TRACE", "/status/101", {"91", "0", "0", "0"}},
        {"GET", "/nothing", {"93", "0", "96", "0", "91", "0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        ASSERT_TRUE(Ask(server->port(), c.method, c.target));
        std::vector<std::string> lines = SplitLines(pty.Read());
        ASSERT_EQ(lines.size(), 1u);
        Tints t = splitTints(lines[0]);
        EXPECT_EQ(t.codes, c.codes) << lines[0];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(t.plain, m, kLine)) << t.plain;
        EXPECT_EQ(m[8].str(), c.target);
        // Each tint wraps exactly its value, so the bars stay outside the colour.
        EXPECT_NE(lines[0].find(" | \x1b[" + c.codes[0] + "m" + m[2].str() + "\x1b[0m | "),
                  std::string::npos);
    }
}

// Whatever a request carries, the line holds no control byte but our own colour codes and its
// final line feed, on a terminal and in a file alike.
TEST(RequestLogEscapes, RequestValuesNeverReachTheOutputRaw) {
    PtySink pty;
    ASSERT_TRUE(pty.ok());
    FileSink file;
    for (bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "file");
        std::optional<LoggedApp> server;
        {
            TerminalEnv env("xterm", nullptr);
            server.emplace(RequestLogOptions{terminal ? pty.fd() : file.fd(), STDERR_FILENO});
        }
        ASSERT_TRUE(server->started);
        // The body holds a sequence that sets a terminal's title, a line break and a fake column,
        // so it would forge output if any of it were copied as it is.
        ASSERT_TRUE(Ask(server->port(), "POST", "/echo-error", "", "\x1b]0;owned\x07\r\nx | 200"));
        ASSERT_TRUE(Ask(server->port(), "GET",
                        "/a\xc2\x9b"
                        "2J\x9b\xff"));
        std::string text = terminal ? pty.Read(2) : file.Text();
        std::vector<std::string> lines = SplitLines(text);
        ASSERT_EQ(lines.size(), 2u) << text;
        Tints first = splitTints(lines[0]), second = splitTints(lines[1]);
        EXPECT_EQ(first.codes.empty(), !terminal);
        for (const Tints* t : {&first, &second}) {
            // Drops the final line feed, the one control byte the line may hold once its colour
            // codes are gone.
            std::string body = t->plain.substr(0, t->plain.size() - 1);
            // The unsigned type matters: where char is signed, bytes from 0x80 up would be
            // negative and count as below 0x20.
            for (unsigned char ch : body) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << int(ch);
            EXPECT_EQ(body.find("\xc2\x9b"), std::string::npos);
        }
        // The error text may hold " | " itself, so it is read as the line's tail.
        EXPECT_TRUE(first.plain.ends_with(" | \\x1b]0;owned\\x07\\x0d\\x0ax | 200\n"))
            << first.plain;
        std::vector<std::string> columns = Columns(second.plain);
        ASSERT_EQ(columns.size(), 7u);
        EXPECT_EQ(columns[5], "/a\\xc2\\x9b2J\\x9b\\xff");
        EXPECT_EQ(columns[6], "Cannot GET /a\\xc2\\x9b2J\\x9b\\xff");
    }
}

TEST(RequestLogWrite, ReportsAFailedLineWhereItCan) {
    int err_pipe[2];
    // Non-blocking, so that reading an empty pipe fails at once and read_err returns an empty
    // string; the last check, that nothing was reported, would otherwise hang.
    ASSERT_EQ(::pipe2(err_pipe, O_NONBLOCK), 0);
    auto read_err = [&] {
        char buf[512];
        ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };

    // Both the line and the report fail: the report goes to the other output.
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    {
        LoggedApp server({full, err_pipe[1]});
        ASSERT_TRUE(server.started);
        std::optional<testing::RawReply> reply = Ask(server.port(), "GET", "/ok");
        ASSERT_TRUE(reply);
        // A log line that cannot be written must not change the reply.
        EXPECT_EQ(reply->body, "fine");
        EXPECT_EQ(read_err(), "Failed to write to log, No space left on device\n");
    }
    ::close(full);

    // The line does not fit but the shorter report does: it takes the line's place. A pipe
    // that is full but for a few bytes refuses a whole line at once without blocking.
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    int capacity = ::fcntl(out_pipe[1], F_GETPIPE_SZ);
    // The room lies between two lengths: the report "Resource temporarily unavailable" with its
    // line feed takes 33 bytes, while a log line for /ok takes at least 59. A change to either
    // text must keep 48 between them.
    constexpr int kRoom = 48;
    std::string filler(static_cast<std::size_t>(capacity - kRoom), '.');
    ASSERT_EQ(::write(out_pipe[1], filler.data(), filler.size()),
              static_cast<ssize_t>(filler.size()));
    // Set only after the filler is in. From here on a write that does not fit fails at once, where
    // a blocking pipe would hold up the server until someone read from it.
    ASSERT_EQ(::fcntl(out_pipe[1], F_SETFL, O_NONBLOCK), 0);
    {
        LoggedApp server({out_pipe[1], err_pipe[1]});
        ASSERT_TRUE(server.started);
        ASSERT_TRUE(Ask(server.port(), "GET", "/ok"));
    }
    // The write end is still open, so a blocking read would wait for ever once the pipe is empty
    // instead of ending the loop below.
    ASSERT_EQ(::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK), 0);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    // Only the report follows the filler, so no part of the refused line got into the pipe.
    EXPECT_EQ(out.substr(filler.size()), "Resource temporarily unavailable\n");
    // The report fitted into the first output, so nothing may go to the second one.
    EXPECT_EQ(read_err(), "");
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
}

}  // namespace
}  // namespace httpserver
