#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// The bytes on either side of each digit range are where an off-by-one would show.
TEST(HexDigitValue, ReadsBothCasesAndNothingElse) {
    struct Case {
        char c;
        int value;
    };
    for (const Case& t : std::initializer_list<Case>{{'0', 0},
                                                     {'9', 9},
                                                     {'a', 10},
                                                     {'f', 15},
                                                     {'A', 10},
                                                     {'F', 15},
                                                     {'/', -1},
                                                     {':', -1},
                                                     {'@', -1},
                                                     {'G', -1},
                                                     {'`', -1},
                                                     {'g', -1},
                                                     {' ', -1},
                                                     {'\0', -1},
                                                     {'\xB0', -1},
                                                     {'\xE1', -1}}) {
        SCOPED_TRACE(std::string(1, t.c));
        EXPECT_EQ(common::HexDigitValue(t.c), t.value);
    }
}

TEST(LowerHexDigit, RoundTripsEveryNibble) {
    for (unsigned v = 0; v < 16; ++v) {
        SCOPED_TRACE(v);
        const char digit = common::LowerHexDigit(v);
        EXPECT_EQ(common::HexDigitValue(digit), static_cast<int>(v));
        EXPECT_EQ(common::LowerAscii(digit), digit);
        // Only the low four bits count, so a whole byte can be passed as it is.
        EXPECT_EQ(common::LowerHexDigit(v | 0xA0), digit);
    }
}

TEST(EqualsIgnoreCase, FoldsOnlyAsciiLetters) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    for (const Case& t : std::initializer_list<Case>{
             {"Content-Type", "content-type", true},
             {"GZIP", "gzip", true},
             {"", "", true},
             {"gzip", "gzip ", false},
             {"[", "{", false},        // 0x5B and 0x7B differ by 0x20 but are no letters
             {"@", "`", false},        // one below 'A', one below 'a'
             {"\xC4", "\xE4", false},  // Latin-1 letters are left alone
         }) {
        SCOPED_TRACE(std::string(t.a) + " / " + std::string(t.b));
        EXPECT_EQ(common::EqualsIgnoreCase(t.a, t.b), t.equal);
        EXPECT_EQ(common::EqualsIgnoreCase(t.b, t.a), t.equal);
    }
}

}  // namespace
