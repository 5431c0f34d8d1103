#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace database {

// The row that an `id` path segment addresses: an optional sign and ASCII digits within the
// signed 64-bit range, leading zeros allowed. Anything else, zero or a negative value addresses
// no row. Parsed here rather than left to the server, whose text-to-number conversion would let
// "7abc" or "1e1" reach a row.
std::optional<std::uint64_t> ParseIDSegment(std::string_view segment);

}  // namespace database
