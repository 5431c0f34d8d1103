#include "common/log_escape.h"

namespace common {
namespace {

// Length of the well-formed UTF-8 sequence (RFC 3629) at the start of s, or 0.
std::size_t utf8SequenceLength(std::string_view s) {
    auto byte = [&s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0);
    // The second byte's range is narrowed where it has to be to refuse overlong forms,
    // surrogates and code points beyond U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t len = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        lo = lead == 0xE0 ? 0xA0 : 0x80;
        hi = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        lo = lead == 0xF0 ? 0x90 : 0x80;
        hi = lead == 0xF4 ? 0x8F : 0xBF;
    }
    if (len == 0 || s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
    for (std::size_t i = 2; i < len; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    return len;
}

// U+0080..U+009F: a terminal may take U+009B as the start of a control sequence.
bool isC1Control(std::string_view seq) {
    return seq.size() == 2 && static_cast<unsigned char>(seq[0]) == 0xC2 &&
           static_cast<unsigned char>(seq[1]) <= 0x9F;
}

bool isPlain(char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

void appendHexEscaped(std::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        const char escaped[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
        out.append(escaped, sizeof escaped);
    }
}

}  // namespace

void AppendLogValue(std::string& out, std::string_view value) {
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t start = i;
        while (i < value.size() && isPlain(value[i])) ++i;
        out.append(value.substr(start, i - start));
        if (i == value.size()) break;
        std::size_t len = utf8SequenceLength(value.substr(i));
        std::string_view seq = value.substr(i, len == 0 ? 1 : len);
        if (len == 0 || isC1Control(seq)) {
            appendHexEscaped(out, seq);
        } else {
            out.append(seq);
        }
        i += seq.size();
    }
}

}  // namespace common
