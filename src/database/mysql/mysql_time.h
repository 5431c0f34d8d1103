#pragma once

#include <chrono>
#include <cstdint>

#include "common/time.h"

namespace database {

// A wall-clock reading in the process's local zone, as DATETIME columns hold it.
struct LocalTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

// The zero time stands for "never set"; the server keeps it as 0000-00-00 00:00:00.
inline bool IsZero(common::Time t) { return t.time_since_epoch().count() == 0; }

// Rounds to the nearest millisecond, a reading exactly halfway going to the later one.
common::Time RoundToMillisecond(std::chrono::system_clock::time_point t);

// One reading of the wall clock, kept to the millisecond.
common::Time Now();

// The zero time maps to the all-zero wall clock and back.
LocalTime ToLocal(common::Time t);
common::Time FromLocal(const LocalTime& local);

}  // namespace database
