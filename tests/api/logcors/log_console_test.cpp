/*
 * Runs the real server binary and checks the request lines it writes to its console, along with
 * the CORS headers of a preflight. One test reads captured standard output, where lines must be
 * plain; the other reads a pseudo-terminal, where colour depends on TERM and NO_COLOR. Both pass
 * the text through a filter that keeps request-log lines and drops the banner and anything else.
 * The suite shares one Redis, which must be running before a server environment is built, while
 * each server takes its own free port.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pty_server.h"
#include "support/api_server.h"
#include "support/services.h"

namespace {

using testsupport::ApiServer;
using testsupport::Env;
using testsupport::PtyServer;
using testsupport::RawReply;
using testsupport::RedisServer;

constexpr char kDatabase[] = "api_logcors";

// The request-log lines of a console output: those in the seven-column layout.
std::vector<std::string> logLines(const std::string& output) {
    // The dot matches escape codes but not a carriage return, so a line ending in "\r\n" would be
    // dropped. Raw mode on the pseudo-terminal keeps line ends bare.
    static const std::regex kLayout(R"(^\d\d:\d\d:\d\d \| .* \| .* \| .* \| .* \| .* \| .*$)");
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last newline is left out, so a half-written line is not counted: "a\nb"
    // yields "a".
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = output.substr(start, end - start);
        if (std::regex_match(line, kLayout)) lines.push_back(line);
    }
    return lines;
}

class LogConsoleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::FreshDatabase(kDatabase);
        redis = new RedisServer();
    }
    static void TearDownTestSuite() {
        delete redis;
        redis = nullptr;
    }
    // Dereferences the suite's Redis, so it must be called between suite set-up and tear-down.
    static Env serverEnv() {
        Env env = testsupport::ServerEnv(kDatabase, redis->addr(), testsupport::FreePort());
        // Mixed case here and a different mix in the preflight below show that origins compare
        // without regard to case and that the reply carries the lower-case form.
        env["CORS_ALLOWED_ORIGIN"] = "HTTPS://Front.Example";
        return env;
    }
    static RedisServer* redis;
};

RedisServer* LogConsoleTest::redis = nullptr;

TEST_F(LogConsoleTest, IntoAFileLinesArePlainAndAnErrorIsLoggedOnce) {
    ApiServer server(serverEnv());
    ASSERT_TRUE(server.listening()) << server.process().Stderr();

    std::optional<RawReply> missing = server.Call("GET", "/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "Cannot GET /nothing");
    // Vary is expected on a 404 as well, not just on replies to cross-origin requests.
    EXPECT_EQ(missing->Header("Vary"), "Origin");

    std::optional<RawReply> preflight = server.Send(
        "OPTIONS /api/users/7/role HTTP/1.1\r\nHost: x\r\nOrigin: https://FRONT.example"
        "\r\nAccess-Control-Request-Method: PATCH\r\n\r\n");
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    EXPECT_EQ(preflight->Header("Access-Control-Allow-Origin"), "https://front.example");
    EXPECT_EQ(preflight->Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,PATCH");

    std::vector<std::string> lines = logLines(server.process().Stdout());
    // Two requests, two lines: an error logged a second time would make three.
    ASSERT_EQ(lines.size(), 2u) << server.process().Stdout();
    for (std::string& line : lines) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        // One character of two bytes; the latency column is 13 characters wide.
        line = std::regex_replace(line, std::regex("µ"), "u");
    }
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(.{8} \| 404 \| .{13} \| 127\.0\.0\.1 \| GET \| /nothing \| )"
                             R"(Cannot GET /nothing)")))
        << lines[0];
    // A request without an error message has "-" in the last column.
    EXPECT_TRUE(std::regex_match(lines[1],
                                 std::regex(R"(.{8} \| 204 \| .{13} \| 127\.0\.0\.1 \| OPTIONS \| )"
                                            R"(/api/users/7/role \| -)")))
        << lines[1];
}

TEST_F(LogConsoleTest, OnATerminalColoursFollowTermAndNoColor) {
    struct Case {
        const char* term;
        const char* no_colour;
        bool coloured;
    };
    // The value of NO_COLOR matters, not its presence: "true" leaves colours on, "1" turns them
    // off.
    const Case cases[] = {
        {"xterm-256color", nullptr, true},
        {"xterm-256color", "true", true},
        {"xterm-256color", "1", false},
        {"dumb", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("TERM=") + c.term +
                     " NO_COLOR=" + (c.no_colour ? c.no_colour : "(unset)"));
        Env env = serverEnv();
        env["TERM"] = c.term;
        // The child's environment is this map plus PATH, so a skipped assignment adds no NO_COLOR
        // to it.
        if (c.no_colour) env["NO_COLOR"] = c.no_colour;
        std::uint16_t port = static_cast<std::uint16_t>(std::stoi(env.at("APP_PORT")));
        PtyServer server(env);
        ASSERT_TRUE(server.started());
        // The banner comes once the listener is open.
        server.ReadUntilLine("127.0.0.1:" + std::to_string(port), std::chrono::seconds(30));
        ASSERT_TRUE(testsupport::WaitForPort(port, std::chrono::seconds(5)));
        testsupport::RawClient client(port);
        ASSERT_TRUE(client.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(client.ReadReply());

        // The returned text is everything since start-up, banner included, hence the filtering and
        // the search for the line below.
        std::string output = server.ReadUntilLine("/nothing", std::chrono::seconds(5));
        // Colour codes are stripped before counting: "\x1b[93m404\x1b[0m" becomes "404".
        std::vector<std::string> lines =
            logLines(std::regex_replace(output, std::regex("\x1b\\[\\d+m"), ""));
        ASSERT_EQ(lines.size(), 1u) << output;
        std::size_t at = output.find("/nothing");
        // If no newline precedes the match, rfind gives npos and adding 1 wraps to 0, the start of
        // the text.
        std::string line = output.substr(output.rfind('\n', at) + 1);
        line = line.substr(0, line.find('\n'));
        if (c.coloured) {
            // Bright yellow, cyan and red. The separators are part of each piece, so colour must
            // begin and end inside its column.
            for (const char* piece : {" | \x1b[93m404\x1b[0m | ", " | \x1b[96mGET\x1b[0m | ",
                                      " | /nothing | \x1b[91mCannot GET /nothing\x1b[0m"}) {
                EXPECT_NE(line.find(piece), std::string::npos) << piece;
            }
        } else {
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
            EXPECT_NE(line.find(" | 404 | "), std::string::npos) << line;
        }
    }
}

}  // namespace
