// Feeds arbitrary bytes to the request parser twice, whole and cut at random points, and
// requires the same requests (or the same refusal) both times, every bound held, and progress
// on every call: a parser that stalls or grows without limit would hang or starve a connection.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/protocol/request_parser.h"

namespace {

using httpserver::ParseLimits;
using httpserver::RequestParser;

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

std::string Describe(const httpserver::Request& r) {
    std::string d(r.method);
    d.append("|").append(r.target).append("|").append(std::to_string(r.minor_version));
    for (const auto& h : r.headers) d.append("|").append(h.name).append(":").append(h.value);
    d.append("|").append(r.body).append(r.keep_alive ? "|keep" : "|close");
    return d;
}

// The requests and the final state the parser reaches over input cut into the given pieces.
std::vector<std::string> Run(std::string_view input,
                             const std::vector<std::size_t>& pieces,
                             ParseLimits limits) {
    RequestParser p(limits);
    std::vector<std::string> out;
    std::size_t next = 0;
    while (!input.empty()) {
        std::size_t size = next < pieces.size() ? pieces[next++] : input.size();
        std::string_view piece = input.substr(0, size);
        input.remove_prefix(piece.size());
        while (!piece.empty()) {
            std::size_t used = p.Feed(piece);
            Check(used <= piece.size());
            piece.remove_prefix(used);
            bool paused = p.TakeContinue();  // stops right after the head, input left over
            if (paused) out.push_back("continue");
            if (p.progress() == RequestParser::Progress::kFailed) {
                out.push_back("failed " + std::to_string(p.failure_status()) +
                              std::string(p.failure_text()));
                return out;
            }
            if (p.progress() == RequestParser::Progress::kDone) {
                Check(p.request().body.size() <= limits.max_body);
                out.push_back(Describe(p.request()));
                p.Reset();
            } else {
                Check(paused || piece.empty());  // needing more yet leaving input would stall
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte picks the limits and seeds where the input is cut.
    ParseLimits limits = (data[0] & 1) ? ParseLimits{} : ParseLimits{64, 32};
    std::uint32_t seed = data[0] * 2654435761u + data[1];
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    std::vector<std::size_t> pieces;
    for (std::size_t covered = 0; covered < input.size();) {
        seed = seed * 1103515245u + 12345u;
        std::size_t piece = 1 + (seed >> 16) % 17;
        pieces.push_back(piece);
        covered += piece;
    }
    Check(Run(input, {}, limits) == Run(input, pieces, limits));
    return 0;
}
