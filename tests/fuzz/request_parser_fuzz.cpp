// Feeds arbitrary bytes to the request parser twice, whole and cut at random points, and
// requires the same requests (or the same refusal) both times, every bound held, and progress
// on every call: a parser that stalls or grows without limit would hang or starve a connection.
// Every chunked request it accepts is read again by a plain decoder that takes only CRLF line
// ends, which must agree on where the request ends and what its body is: a parser that framed a
// body more leniently than a proxy in front would let requests be smuggled past that proxy.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/protocol/request_parser.h"

namespace {

using httpserver::ParseLimits;
using httpserver::RequestParser;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

constexpr std::size_t kNone = std::string_view::npos;

// The line that starts at pos, which must end in CRLF and hold no other CR; pos moves past it.
std::string_view crlfLine(std::string_view bytes, std::size_t& pos) {
    std::size_t lf = bytes.find('\n', pos);
    check(lf != kNone && lf > pos && bytes[lf - 1] == '\r');
    std::string_view line = bytes.substr(pos, lf - 1 - pos);
    check(line.find('\r') == kNone);
    pos = lf + 1;
    return line;
}

// bytes: exactly what the parser took for one chunked request it accepted.
void checkChunkedFraming(std::string_view bytes, std::string_view body) {
    std::size_t pos = 0;
    bool in_head = false;
    for (;;) {  // blank lines ahead of the request line, then the head up to its empty line
        std::size_t lf = bytes.find('\n', pos);
        check(lf != kNone);
        std::string_view line = bytes.substr(pos, lf - pos);
        pos = lf + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) {
            in_head = true;
        } else if (in_head) {
            break;
        }
    }
    std::string decoded;
    for (;;) {
        std::string_view line = crlfLine(bytes, pos);
        std::size_t digits = 0;
        std::uint64_t size = 0;
        for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]));
             ++digits) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
            std::uint64_t digit = c <= '9' ? c - '0' : c - 'a' + 10;
            size = std::min(size * 16 + digit, std::uint64_t{1} << 40);  // leading zeros may run on
        }
        check(digits > 0);
        if (size == 0) break;
        check(size <= bytes.size() - pos);
        decoded.append(bytes.substr(pos, size));
        pos += size;
        check(bytes.substr(pos, 2) == "\r\n");
        pos += 2;
    }
    while (!crlfLine(bytes, pos).empty()) {
    }
    check(pos == bytes.size());
    check(decoded == body);
}

std::string describe(const httpserver::Request& r) {
    std::string d(r.method);
    d.append("|").append(r.target).append("|").append(std::to_string(r.minor_version));
    for (const auto& h : r.headers) d.append("|").append(h.name).append(":").append(h.value);
    d.append("|").append(r.body).append(r.keep_alive ? "|keep" : "|close");
    return d;
}

// The requests and the final state the parser reaches over input cut into the given pieces.
std::vector<std::string> run(std::string_view input,
                             const std::vector<std::size_t>& pieces,
                             ParseLimits limits) {
    RequestParser p(limits);
    std::vector<std::string> out;
    const std::string_view all = input;
    std::size_t next = 0, taken = 0, request_start = 0;
    while (!input.empty()) {
        std::size_t size = next < pieces.size() ? pieces[next++] : input.size();
        std::string_view piece = input.substr(0, size);
        input.remove_prefix(piece.size());
        while (!piece.empty()) {
            std::size_t used = p.Feed(piece);
            check(used <= piece.size());
            piece.remove_prefix(used);
            taken += used;
            bool paused = p.TakeContinue();  // stops right after the head, input left over
            if (paused) out.push_back("continue");
            if (p.progress() == RequestParser::Progress::kFailed) {
                out.push_back("failed " + std::to_string(p.failure_status()) +
                              std::string(p.failure_text()));
                return out;
            }
            if (p.progress() == RequestParser::Progress::kDone) {
                check(p.request().body.size() <= limits.max_body);
                if (p.request().chunked) {
                    checkChunkedFraming(all.substr(request_start, taken - request_start),
                                        p.request().body);
                }
                out.push_back(describe(p.request()));
                p.Reset();
                request_start = taken;
            } else {
                check(paused || piece.empty());  // needing more yet leaving input would stall
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte picks the limits, whether the input follows a chunked head (so that chunk
    // framing is reached without the fuzzer having to find that head), and seeds the cuts.
    ParseLimits limits = (data[0] & 1) ? ParseLimits{} : ParseLimits{64, 32};
    std::uint32_t seed = data[0] * 2654435761u + data[1];
    std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
    if (data[0] & 2) {
        input.insert(0, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    }
    std::vector<std::size_t> pieces;
    for (std::size_t covered = 0; covered < input.size();) {
        seed = seed * 1103515245u + 12345u;
        std::size_t piece = 1 + (seed >> 16) % 17;
        pieces.push_back(piece);
        covered += piece;
    }
    check(run(input, {}, limits) == run(input, pieces, limits));
    return 0;
}
