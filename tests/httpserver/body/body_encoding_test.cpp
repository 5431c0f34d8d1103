#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "httpserver/body/body_parser.h"
#include "httpserver/body/codecs.h"
#include "httpserver/routing/context.h"

namespace httpserver {
namespace {

using bodytest::Brotli;
using bodytest::Gzip;
using bodytest::RawDeflate;
using bodytest::Zlib;

struct Outcome {
    int status = 0;  // 0 when the parse succeeded
    std::string username = "old";
};

Outcome parse(std::string_view content_encoding,
              std::string_view body,
              std::string_view content_type = "application/json") {
    Outcome out;
    const BodyField fields[] = {{"username", "Username", &out.username}};
    const common::Status status = ParseBody(content_type, content_encoding, body, fields);
    if (!status.ok()) out.status = ErrorStatus(status.error().code);
    return out;
}

const std::string kJson = R"({"username":"kim"})";

TEST(ParseBodyEncoding, DecodesListedCodings) {
    struct Case {
        std::string encoding;
        std::string body;
        int status;
    };
    const std::string gz = Gzip(kJson);
    const std::vector<Case> cases = {
        {"gzip", gz, 0},
        {"GZip", gz, 0},
        {"x-gzip", gz, 0},
        {"deflate", Zlib(kJson), 0},
        {"deflate", RawDeflate(kJson), 0},
        {"br", Brotli(kJson), 0},
        {"brotli", Brotli(kJson), 0},
        {"identity", kJson, 0},
        {" ,gzip ,\t", gz, 0},
        // Listed in the order applied: gzip first, then brotli around it.
        {"gzip, br", Brotli(gz), 0},
        {"br, gzip", Brotli(gz), 400},
        {"gzip, identity, deflate", Zlib(gz), 0},
        {"deflate,deflate,deflate,deflate", Zlib(Zlib(Zlib(Zlib(kJson)))), 0},
        {"deflate,deflate,deflate,deflate,deflate", Zlib(Zlib(Zlib(Zlib(Zlib(kJson))))), 400},
        // One gzip body may hold several members (RFC 1952); anything else after one is damage.
        {"gzip", Gzip(kJson.substr(0, 7)) + Gzip(kJson.substr(7)), 0},
        {"gzip", gz + "x", 400},
        {"gzip", gz + std::string(8, '\0'), 400},
        {"gzip", gz.substr(0, gz.size() - 4), 400},
        {"gzip", kJson, 400},
        {"gzip", "", 400},
        {"deflate", Zlib(kJson) + "x", 400},
        {"br", Brotli(kJson) + "x", 400},
        {"br", gz, 400},
        {"compress", kJson, 415},
        {"gzip, zstd", gz, 415},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        const Outcome got = parse(c.encoding, c.body);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.username, c.status == 0 ? "kim" : "old");
    }
}

TEST(ParseBodyEncoding, DecodesBodiesOfEveryParsedType) {
    EXPECT_EQ(parse("gzip", Gzip("username=kim"), "application/x-www-form-urlencoded").username,
              "kim");
    EXPECT_EQ(parse("br", Brotli("<r><Username>kim</Username></r>"), "text/xml").username, "kim");
    // An unsupported type fails before its coding is looked at.
    EXPECT_EQ(parse("gzip", "not gzip", "text/plain").status, 422);
}

// A JSON body of exactly `size` bytes whose username is long enough to fill it.
std::string jsonOfSize(std::size_t size) {
    const std::string head = R"({"username":")";
    const std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(ParseBodyEncoding, DecodedSizeIsBounded) {
    const std::string at_limit = jsonOfSize(kMaxDecodedBody);
    const std::string over_limit = jsonOfSize(kMaxDecodedBody + 1);
    struct Codec {
        const char* encoding;
        std::function<std::string(std::string_view)> encode;
    };
    for (const auto& codec :
         std::vector<Codec>{{"gzip", Gzip},
                            {"deflate", Zlib},
                            {"deflate", RawDeflate},
                            {"br", [](std::string_view d) { return Brotli(d); }}}) {
        SCOPED_TRACE(codec.encoding);
        const Outcome fits = parse(codec.encoding, codec.encode(at_limit));
        EXPECT_EQ(fits.status, 0);
        EXPECT_EQ(fits.username.size(),
                  kMaxDecodedBody - std::string_view(R"({"username":""})").size());
        EXPECT_EQ(parse(codec.encoding, codec.encode(over_limit)).status, 413);
    }
}

// The highest resident set size since the last reset, in bytes.
long peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) * 1024;
    }
    return -1;
}

bool resetPeakResident() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// Three gzip layers under 1 KiB: the inner one is 1024 gzip members of 1 MiB of zeros each, 1 GiB
// in all. The parse must give up at the body limit, holding a few MiB at most.
TEST(ParseBodyEncoding, CompressionBombFailsInBoundedMemory) {
    const std::string member = Gzip(std::string(1 << 20, '\0'));
    std::string inner;
    for (int i = 0; i < 1024; ++i) inner += member;
    const std::string bomb = Gzip(Gzip(inner));
    ASSERT_LE(bomb.size(), 1024u);
    inner = std::string();
    inner.shrink_to_fit();

    if (!resetPeakResident()) GTEST_SKIP() << "cannot reset the peak resident size here";
    const long before = peakResidentBytes();
    ASSERT_GT(before, 0);
    const Outcome got = parse("gzip, gzip, gzip", bomb);
    const long growth = peakResidentBytes() - before;
    EXPECT_EQ(got.status, 413);
    // The last stage may fill the 4 MiB limit and the stage before it holds 1 MiB; the rest is
    // allocator and sanitizer overhead. Unbounded, this would be 1 GiB.
    EXPECT_LT(growth, 12L << 20) << "peak resident growth " << growth << " bytes";
    std::cout << "bomb of " << bomb.size() << " bytes: peak resident growth " << (growth >> 10)
              << " KiB\n";
}

}  // namespace
}  // namespace httpserver
