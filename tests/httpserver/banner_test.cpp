/*
 * Renders the startup banner once plain and once coloured from the same data, then checks its
 * wording, its shape and that colour adds nothing but escape codes. The plain text serves as the
 * reference for the coloured one.
 */
#include "httpserver/banner.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace httpserver {
namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a three-byte frame
// character counts as one column.
std::size_t columns(const std::string& line) {
    std::size_t n = 0;
    for (unsigned char c : line) n += (c & 0xC0) != 0x80;
    return n;
}

TEST(Banner, ShowsTheServerInAClosedFrame) {
    BannerInfo info{"quarn-api", "1.2.3", "0.0.0.0", 8080, 28, 4242};
    std::string plain = RenderBanner(info, false);
    for (std::string_view piece :
         {"quarn-api v1.2.3", "http://127.0.0.1:8080", "(bound on host 0.0.0.0 and port 8080)"}) {
        EXPECT_NE(plain.find(piece), std::string::npos) << piece;
    }
    for (std::string pattern : {R"(Handlers \.+ 28)", R"(Processes \.+ 1)",
                                R"(Prefork \.+ Disabled)", R"(PID \.+ 4242)"}) {
        EXPECT_TRUE(std::regex_search(plain, std::regex(pattern))) << pattern;
    }
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    std::vector<std::string> lines = splitLines(plain);
    // Stops here on a wrong count, so front() below has a line to return.
    ASSERT_EQ(lines.size(), 8u);
    for (const std::string& line : lines) EXPECT_EQ(columns(line), columns(lines.front())) << line;

    // Colours tint values only: without their escape codes the text is the plain one.
    std::string coloured = RenderBanner(info, true);
    EXPECT_NE(coloured.find("\x1b[96m28\x1b[0m"), std::string::npos);
    EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), plain);
}

}  // namespace
}  // namespace httpserver
