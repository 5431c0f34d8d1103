#include "common/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ascii.h"
#include "common/local_zone.h"
#include "common/utf8.h"

namespace common {
namespace {

// For each ASCII byte, the escape it needs: 0 none, 'u' as \u00XX, else the letter after '\'.
constexpr std::array<char, 128> makeAsciiEscapes() {
    std::array<char, 128> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    // Escaped so that JSON placed inside an HTML page cannot close a tag or start an entity.
    table['<'] = 'u';
    table['>'] = 'u';
    table['&'] = 'u';
    return table;
}
constexpr std::array<char, 128> kAsciiEscapes = makeAsciiEscapes();

void appendAsciiEscape(std::string& out, unsigned char c) {
    const char kind = kAsciiEscapes[c];
    if (kind == 'u') {
        const char escape[6] = {'\\', 'u', '0', '0', LowerHexDigit(c >> 4), LowerHexDigit(c)};
        out.append(escape, sizeof escape);
    } else {
        const char escape[2] = {'\\', kind};
        out.append(escape, sizeof escape);
    }
}

// How many bytes from the start of s[0, n) go out as they stand: printable ASCII that needs no
// escape. Strings are mostly such runs, so they are scanned sixteen bytes at a time where the
// processor allows.
std::size_t plainRun(const unsigned char* s, std::size_t n) {
    auto plain = [s](std::size_t at) { return s[at] < 0x80 && kAsciiEscapes[s[at]] == 0; };
    // Short runs, such as the spaces between words of another script, are not worth a vector.
    std::size_t i = 0;
    for (const std::size_t first = n < 8 ? n : 8; i < first; ++i) {
        if (!plain(i)) return i;
    }
#if defined(__SSE2__)
    // As signed bytes, everything from 0x80 up is negative, so one comparison finds both the
    // control characters and the start of every multi-byte sequence.
    const __m128i below = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i hit = _mm_cmplt_epi8(v, below);
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lt));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, gt));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    while (i < n && plain(i)) ++i;
    return i;
}

// U+2028 and U+2029 end a line in JavaScript source, so JSON embedded in a script must escape them.
bool isJsLineBreak(const unsigned char* p) {
    return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

void appendDigits(char*& p, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    p += width;
}

// The milliseconds as ".d", ".dd" or ".ddd" without trailing zeros; nothing when zero.
void appendFraction(char*& p, unsigned millis) {
    if (millis == 0) return;
    *p++ = '.';
    int width = 3;
    while (millis % 10 == 0) {
        millis /= 10;
        --width;
    }
    appendDigits(p, millis, width);
}

void appendZone(char*& p, long gmtoff) {
    if (gmtoff == 0) {
        *p++ = 'Z';
        return;
    }
    // Offsets with seconds (old local mean times) are cut to whole minutes, as RFC 3339 allows.
    long minutes = gmtoff / 60;
    *p++ = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    appendDigits(p, static_cast<unsigned>(minutes / 60), 2);
    *p++ = ':';
    appendDigits(p, static_cast<unsigned>(minutes % 60), 2);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out.reserve(out.size() + n + 2);
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < n) {
        i += plainRun(s + i, n - i);
        if (i == n) break;
        if (s[i] < 0x80) {
            out.append(text.data() + run, i - run);
            appendAsciiEscape(out, s[i]);
            run = ++i;
            continue;
        }
        // Multi-byte characters mostly come in runs (a word of Hangul, say), taken here without
        // going back to the scan for ASCII after each one.
        while (i < n && s[i] >= 0x80) {
            // Most of the three-byte forms (Hangul, Kana, most of Han) need only their two
            // continuation bytes checked; the leads that narrow their second byte, and E2, which
            // starts U+2028 and U+2029, take the full check below.
            if (const unsigned char lead = s[i];
                lead >= 0xE1 && lead <= 0xEF && lead != 0xE2 && lead != 0xED && i + 3 <= n &&
                (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
                i += 3;
                continue;
            }
            const std::size_t len = Utf8SequenceLength(text.substr(i));
            if (len != 0 && !(len == 3 && isJsLineBreak(s + i))) {
                i += len;
                continue;
            }
            out.append(text.data() + run, i - run);
            if (len == 0) {
                out.append("\\ufffd");
                ++i;
            } else {
                out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
                i += len;
            }
            run = i;
        }
    }
    out.append(text.data() + run, n - run);
    out.push_back('"');
}

void AppendJsonUint(std::string& out, std::uint64_t value) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

bool AppendJsonTime(std::string& out, common::Time t) {
    const long long ms = t.time_since_epoch().count();
    long long secs = ms / 1000;
    long long millis = ms % 1000;
    if (millis < 0) {  // floor, so that times before 1970 keep a positive fraction
        millis += 1000;
        --secs;
    }
    // Far outside years 0 to 9999 the calendar below would not hold; near them, the year says.
    constexpr long long kFarthest = 400LL * 366 * 86400 * 26;
    if (secs < -kFarthest || secs > kFarthest) return false;
    const std::int64_t offset = LocalOffsetAt(secs);
    const WallClock local = WallClockOf(secs + offset);
    const long long year = local.year;
    if (year < 0 || year > 9999) return false;

    char buf[40];  // "YYYY-MM-DDTHH:MM:SS.mmm+hh:mm" with quotes fits easily
    char* p = buf;
    *p++ = '"';
    appendDigits(p, static_cast<unsigned>(year), 4);
    *p++ = '-';
    appendDigits(p, static_cast<unsigned>(local.month), 2);
    *p++ = '-';
    appendDigits(p, static_cast<unsigned>(local.day), 2);
    *p++ = 'T';
    appendDigits(p, static_cast<unsigned>(local.hour), 2);
    *p++ = ':';
    appendDigits(p, static_cast<unsigned>(local.minute), 2);
    *p++ = ':';
    appendDigits(p, static_cast<unsigned>(local.second), 2);
    appendFraction(p, static_cast<unsigned>(millis));
    appendZone(p, static_cast<long>(offset));
    *p++ = '"';
    out.append(buf, p);
    return true;
}

void JsonWriter::separate() {
    if (need_comma_) out_.push_back(',');
}

JsonWriter& JsonWriter::BeginObject() {
    separate();
    out_.push_back('{');
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    out_.push_back('}');
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    separate();
    out_.push_back('[');
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    out_.push_back(']');
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
    separate();
    AppendJsonString(out_, key);
    out_.push_back(':');
    need_comma_ = false;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
    separate();
    AppendJsonString(out_, text);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Uint(std::uint64_t value) {
    separate();
    AppendJsonUint(out_, value);
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Time(common::Time t) {
    separate();
    // A failed time leaves the text malformed; ok() tells the caller to discard it.
    if (!AppendJsonTime(out_, t)) ok_ = false;
    need_comma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Null() {
    separate();
    out_.append("null");
    need_comma_ = true;
    return *this;
}

void AppendJsonStringObject(std::string& out, std::initializer_list<JsonStringMember> members) {
    // These objects have a handful of keys; sort on the stack unless there are unusually many.
    std::array<JsonStringMember, 8> small;
    std::vector<JsonStringMember> large;
    JsonStringMember* first = small.data();
    if (members.size() > small.size()) {
        large.assign(members);
        first = large.data();
    } else {
        std::copy(members.begin(), members.end(), first);
    }
    JsonStringMember* last = first + members.size();
    // string_view compares as unsigned char, which is the byte order.
    std::sort(first, last, [](const auto& a, const auto& b) { return a.first < b.first; });
    JsonWriter writer(out);
    writer.BeginObject();
    for (const auto* m = first; m != last; ++m) writer.Field(m->first, m->second);
    writer.EndObject();
}

}  // namespace common
