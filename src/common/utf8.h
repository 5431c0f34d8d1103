#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// Length of the well-formed UTF-8 sequence (RFC 3629) at the start of s, or 0 when there is none:
// an ASCII byte, a stray continuation byte, an overlong form, a surrogate, a code point past
// U+10FFFF, or a sequence cut short.
constexpr std::size_t Utf8SequenceLength(std::string_view s) {
    if (s.empty()) return 0;
    auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    // The second byte's range is narrowed where it has to be to refuse overlong forms,
    // surrogates and code points beyond U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    std::size_t len = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    }
    if (len == 0 || s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    return len;
}

}  // namespace common
