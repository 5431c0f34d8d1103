/*
 * Turns a nanosecond count into short text by appending at a moving pointer: each helper writes at
 * `p` and returns the position after its last byte. FormatDuration handles sign and zero, then
 * leaves spans under a second to one unit and splits longer ones into hours, minutes and seconds.
 * Nothing checks the space left or writes a terminator, so the returned length is the only end
 * mark.
 */
#include "httpserver/filters/duration.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace httpserver {

namespace {

constexpr std::uint64_t kMicro = 1000;
constexpr std::uint64_t kMilli = 1000 * kMicro;
constexpr std::uint64_t kSecond = 1000 * kMilli;

char* putUnsigned(char* p, std::uint64_t v) {
    // Twenty digits hold the largest 64-bit value; they come out lowest first and are copied back
    // reversed.
    char digits[20];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) *p++ = digits[--n];
    return p;
}

// ".5" for 500 of 3 places; nothing at all for a zero fraction.
char* putFraction(char* p, std::uint64_t frac, int places) {
    while (places > 0 && frac % 10 == 0) {
        frac /= 10;
        --places;
    }
    if (places == 0) return p;
    *p++ = '.';
    // Filled from the right so that leading zeros survive: 50 of 3 places becomes 5 of 2 places,
    // written ".05".
    for (int i = places - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    return p + places;
}

char* putUnit(char* p, std::string_view unit) { return std::copy(unit.begin(), unit.end(), p); }

// The span in one unit below a second: whole units, fraction, unit name.
char* putSubSecond(char* p, std::uint64_t ns) {
    if (ns < kMicro) return putUnit(putUnsigned(p, ns), "ns");
    if (ns < kMilli) return putUnit(putFraction(putUnsigned(p, ns / kMicro), ns % kMicro, 3), "µs");
    return putUnit(putFraction(putUnsigned(p, ns / kMilli), ns % kMilli, 6), "ms");
}

}  // namespace

std::size_t FormatDuration(std::chrono::nanoseconds span, char* out) {
    char* p = out;
    std::int64_t count = span.count();
    // The magnitude is taken unsigned so that the most negative span has one too.
    std::uint64_t ns = static_cast<std::uint64_t>(count);
    if (count < 0) {
        *p++ = '-';
        // Two's complement negation, which cannot overflow in unsigned arithmetic.
        ns = ~ns + 1;
    }
    if (ns == 0) return static_cast<std::size_t>(putUnit(p, "0s") - out);
    if (ns < kSecond) return static_cast<std::size_t>(putSubSecond(p, ns) - out);
    std::uint64_t secs = ns / kSecond;
    if (secs >= 3600) p = putUnit(putUnsigned(p, secs / 3600), "h");
    // Tests the total seconds, so 3600 still prints its zero minutes: "1h0m0s".
    if (secs >= 60) p = putUnit(putUnsigned(p, secs / 60 % 60), "m");
    p = putFraction(putUnsigned(p, secs % 60), ns % kSecond, 9);
    return static_cast<std::size_t>(putUnit(p, "s") - out);
}

std::string DurationText(std::chrono::nanoseconds span) {
    char buf[kDurationTextMax];
    return std::string(buf, FormatDuration(span, buf));
}

}  // namespace httpserver
