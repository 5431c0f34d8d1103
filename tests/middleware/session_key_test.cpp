/*
 * Pins the exact key text for 0, 42 and the largest unsigned 64-bit id.
 */
#include "middleware/session_key.h"

#include <gtest/gtest.h>

namespace middleware {
namespace {

TEST(SessionKey, IsTheAccountIdInDecimal) {
    EXPECT_EQ(SessionKey(0), "session:0");
    EXPECT_EQ(SessionKey(42), "session:42");
    EXPECT_EQ(SessionKey(18446744073709551615ull), "session:18446744073709551615");
}

}  // namespace
}  // namespace middleware
