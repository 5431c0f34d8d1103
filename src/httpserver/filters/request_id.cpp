/*
 * Supplies the two identifiers that tie a request to its log line. RequestIdFor keeps an
 * acceptable incoming id or builds a random one, so its result is never empty. TraceIdOf checks a
 * traceparent by fixed positions and yields an empty view on any mismatch. Neither shares state
 * between threads, as the random engine is per thread.
 */
#include "httpserver/filters/request_id.h"

#include <cstdint>
#include <random>

#include "common/ascii.h"

namespace httpserver {
namespace {

constexpr std::size_t kMaxIncomingId = 64;

bool isIdChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == ':';
}

bool isLowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool allZeros(std::string_view text) {
    return text.find_first_not_of('0') == std::string_view::npos;
}

// Seeded once per thread from the system's entropy; the ids only need to be unique, not secret.
std::uint64_t nextRandom() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine();
}

}  // namespace

std::string RequestIdFor(std::string_view incoming) {
    if (!incoming.empty() && incoming.size() <= kMaxIncomingId) {
        bool safe = true;
        for (char c : incoming) safe = safe && isIdChar(c);
        if (safe) return std::string(incoming);
    }
    std::string id(32, '0');
    for (std::size_t half = 0; half < 2; ++half) {
        std::uint64_t bits = nextRandom();
        // Each 64-bit draw fills 16 digits, four bits apiece, lowest bits first.
        for (std::size_t i = 0; i < 16; ++i, bits >>= 4U) {
            id[half * 16 + i] = common::LowerHexDigit(static_cast<unsigned>(bits));
        }
    }
    return id;
}

// A version other than 00 may add fields after the flags, each behind a '-'; ff is never valid.
std::string_view TraceIdOf(std::string_view traceparent) {
    // Two version digits, 32 trace, 16 parent and 2 flag digits, plus three dashes: 2 + 1 + 32 + 1
    // + 16 + 1 + 2 = 55. Checking this length first keeps every fixed index below in range.
    constexpr std::size_t kLength = 55;
    if (traceparent.size() < kLength) return {};
    std::string_view version = traceparent.substr(0, 2);
    if (!isLowerHex(version) || version == "ff") return {};
    if (version == "00" ? traceparent.size() != kLength
                        : traceparent.size() > kLength && traceparent[kLength] != '-') {
        return {};
    }
    if (traceparent[2] != '-' || traceparent[35] != '-' || traceparent[52] != '-') return {};
    std::string_view trace = traceparent.substr(3, 32);
    std::string_view parent = traceparent.substr(36, 16);
    if (!isLowerHex(trace) || !isLowerHex(parent) || !isLowerHex(traceparent.substr(53, 2))) {
        return {};
    }
    if (allZeros(trace) || allZeros(parent)) return {};
    // The view points into the caller's header text, so it must not outlive that text.
    return trace;
}

}  // namespace httpserver
