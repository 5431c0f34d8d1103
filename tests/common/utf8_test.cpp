#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The edges of RFC 3629's table: the first and last lead bytes of each length, and the narrowed
// second-byte ranges that refuse overlong forms, surrogates and code points past U+10FFFF.
TEST(Utf8SequenceLength, AcceptsExactlyWellFormedSequences) {
    struct Case {
        std::string_view bytes;
        std::size_t length;
    };
    for (const Case& t : std::initializer_list<Case>{
             {"", 0},
             {"A", 0},                 // ASCII is no multi-byte sequence
             {"\x80", 0},              // a lone continuation byte
             {"\xC1\xBF", 0},          // overlong U+007F
             {"\xC2\x80", 2},          // U+0080
             {"\xC2\x80z", 2},         // what follows is not counted
             {"\xDF\xBF", 2},          // U+07FF
             {"\xC2", 0},              // cut short
             {"\xC2\x7F", 0},          // second byte not a continuation
             {"\xC2\xC0", 0},          // nor this one
             {"\xE0\x9F\xBF", 0},      // overlong U+07FF
             {"\xE0\xA0\x80", 3},      // U+0800
             {"\xED\x9F\xBF", 3},      // U+D7FF
             {"\xED\xA0\x80", 0},      // U+D800, a surrogate
             {"\xEE\x80\x80", 3},      // U+E000
             {"\xEF\xBF\xBF", 3},      // U+FFFF
             {"\xE2\x80", 0},          // cut short
             {"\xE2\x80\x41", 0},      // third byte not a continuation
             {"\xF0\x8F\xBF\xBF", 0},  // overlong U+FFFF
             {"\xF0\x90\x80\x80", 4},  // U+10000
             {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
             {"\xF4\x90\x80\x80", 0},  // U+110000
             {"\xF5\x80\x80\x80", 0},  // no lead byte
             {"\xF0\x90\x80", 0},      // cut short
             {"\xF0\x90\x80\xC0", 0},  // fourth byte not a continuation
             {"\xFF", 0},
         }) {
        std::string shown;
        for (char c : t.bytes) shown += std::to_string(static_cast<unsigned char>(c)) + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(common::Utf8SequenceLength(t.bytes), t.length);
    }
}

}  // namespace
