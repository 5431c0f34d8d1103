/*
 * Reads a path segment as a positive row key in one pass, digit by digit, yielding no value where
 * the text names no row.
 */
#include "database/mysql/id_rule.h"

#include <limits>

namespace database {

std::optional<std::uint64_t> ParseIDSegment(std::string_view segment) {
    bool negative = false;
    if (!segment.empty() && (segment[0] == '+' || segment[0] == '-')) {
        negative = segment[0] == '-';
        segment.remove_prefix(1);
    }
    if (segment.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::uint64_t value = 0;
    for (char c : segment) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying so that the value cannot wrap: after 922337203685477580 a
        // digit 7 still passes, an 8 is refused.
        if (value > (kMax - digit) / 10) {
            // Beyond the positive range; "-9223372036854775808" is in range but negative anyway.
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    if (negative || value == 0) return std::nullopt;
    return value;
}

}  // namespace database
