/*
 * Pins down which strings ParseIDSegment accepts as an id, pairing each text with its number or
 * with no value.
 */
#include "database/mysql/id_rule.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string_view>

namespace {

TEST(ParseIDSegment, AcceptsOnlyPositiveDecimalsInSigned64BitRange) {
    struct Case {
        std::string_view segment;
        std::optional<std::uint64_t> id;
    };
    // A single leading plus and leading zeros are accepted, but zero itself is not. The result
    // type is unsigned, yet the limit is the signed one: 9223372036854775807 is 2^63 - 1 and
    // passes, one more is refused. 99999999999999999999 would not fit in 64 unsigned bits either.
    for (const Case& c : std::initializer_list<Case>{
             {"7", 7},
             {"+7", 7},
             {"007", 7},
             {"9223372036854775807", 9223372036854775807ULL},
             {"7abc", std::nullopt},
             {"abc", std::nullopt},
             {"1e1", std::nullopt},
             {"0", std::nullopt},
             {"-0", std::nullopt},
             {"-3", std::nullopt},
             {"99999999999999999999", std::nullopt},
             {"9223372036854775808", std::nullopt},
             {"-9223372036854775808", std::nullopt},
             {"", std::nullopt},
             {"+", std::nullopt},
             {"+-7", std::nullopt},
             {" 7", std::nullopt},
             {"7 ", std::nullopt},
             {"0x7", std::nullopt},
             {"\xd9\xa7", std::nullopt},  // ARABIC-INDIC DIGIT SEVEN is not an ASCII digit
         }) {
        SCOPED_TRACE(c.segment);
        EXPECT_EQ(database::ParseIDSegment(c.segment), c.id);
    }
}

}  // namespace
