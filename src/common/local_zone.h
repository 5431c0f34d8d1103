#pragma once

// The process's local zone, read fast enough for every time of every row: the C library takes a
// process-wide lock and walks the zone's rules on each lookup, and a list of rows reads dozens of
// instants, mostly close together.

#include <cstdint>

namespace common {

// The local zone's offset from UTC at an instant (seconds since the epoch), in seconds east.
std::int64_t LocalOffsetAt(std::int64_t secs);

// A reading of a calendar and a clock, from a count of seconds since the epoch read as UTC (for
// local time: the instant plus its offset).
struct WallClock {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};
// Years -32767 to 32767; beyond, the reading is meaningless.
WallClock WallClockOf(std::int64_t wall_secs);

}  // namespace common
