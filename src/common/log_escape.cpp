#include "common/log_escape.h"

#include "common/ascii.h"
#include "common/json_writer.h"
#include "common/utf8.h"

namespace common {
namespace {

// U+0080..U+009F: a terminal may take U+009B as the start of a control sequence.
bool isC1Control(std::string_view seq) {
    // The second byte needs no lower bound, as the caller tests only sequences already accepted as
    // UTF-8.
    return seq.size() == 2 && static_cast<unsigned char>(seq[0]) == 0xC2 &&
           static_cast<unsigned char>(seq[1]) <= 0x9F;
}

// U+202A..U+202E and U+2066..U+2069 reorder the text around them, so a value could make the
// rest of its line read backwards in a terminal.
bool isBidiControl(std::string_view seq) {
    if (seq.size() != 3 || static_cast<unsigned char>(seq[0]) != 0xE2) return false;
    const auto second = static_cast<unsigned char>(seq[1]);
    const auto third = static_cast<unsigned char>(seq[2]);
    return (second == 0x80 && third >= 0xAA && third <= 0xAE) ||
           (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

// Bytes from 0x80 up fail whether char is signed or not.
bool isPlain(char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }

void appendHexEscaped(std::string& out, std::string_view bytes) {
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        const char escaped[4] = {'\\', 'x', LowerHexDigit(b >> 4), LowerHexDigit(b)};
        out.append(escaped, sizeof escaped);
    }
}

// Appends the JSON form of `text` without its quotes.
void appendJsonPiece(std::string& out, std::string_view text) {
    if (text.empty()) return;
    std::string piece;
    AppendJsonString(piece, text);
    out.append(piece, 1, piece.size() - 2);
}

}  // namespace

void AppendLogJsonString(std::string& out, std::string_view value) {
    out.push_back('"');
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t len = Utf8SequenceLength(value.substr(i));
        if (len == 0) len = 1;
        std::string_view seq = value.substr(i, len);
        if (isBidiControl(seq)) {
            appendJsonPiece(out, value.substr(start, i - start));
            // U+20xx from its last two bytes: 0x80 0xAA is U+202A, 0x81 0xA6 is U+2066.
            const unsigned code = 0x2000U + ((static_cast<unsigned char>(seq[1]) & 0x3FU) << 6U) +
                                  (static_cast<unsigned char>(seq[2]) & 0x3FU);
            const char escaped[6] = {'\\',
                                     'u',
                                     LowerHexDigit(code >> 12U),
                                     LowerHexDigit(code >> 8U),
                                     LowerHexDigit(code >> 4U),
                                     LowerHexDigit(code)};
            out.append(escaped, sizeof escaped);
            start = i + len;
        }
        i += len;
    }
    appendJsonPiece(out, value.substr(start));
    out.push_back('"');
}

void AppendLogValue(std::string& out, std::string_view value) {
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t start = i;
        while (i < value.size() && isPlain(value[i])) ++i;
        out.append(value.substr(start, i - start));
        if (i == value.size()) break;
        std::size_t len = Utf8SequenceLength(value.substr(i));
        std::string_view seq = value.substr(i, len == 0 ? 1 : len);
        if (len == 0 || isC1Control(seq) || isBidiControl(seq)) {
            appendHexEscaped(out, seq);
        } else {
            out.append(seq);
        }
        i += seq.size();
    }
}

}  // namespace common
