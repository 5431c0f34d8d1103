/*
 * Pins down how tokens are built, dated and verified. Fixed claims go through IssueToken, and the
 * result is split at its dots and decoded so that header, payload and signature can be compared as
 * exact text or bytes. NewClaims is tested separately with chosen clock values, then joined with
 * IssueToken and VerifyToken in a round trip that passes the current time in as a number. No test
 * reads the real clock, so results don't depend on when they run.
 */
#include "token/token.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "token/jws.h"
#include "token/jwt.h"

namespace {

constexpr std::string_view kSecret = "token-test-secret";

common::Time atMillis(std::int64_t ms) { return common::Time(std::chrono::milliseconds(ms)); }

// Starts with one empty part, so n dots give n + 1 parts and empty ones are kept: "a..b" yields
// "a", "" and "b". A size of 3 therefore proves exactly two dots.
std::vector<std::string> splitDots(const std::string& token) {
    std::vector<std::string> parts(1);
    for (char c : token) {
        if (c == '.') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    return parts;
}

std::string decodedPart(const std::string& part) {
    auto bytes = token::DecodeBase64Url(part);
    // This check doesn't stop the test, so the fallback below keeps a failed decode from reading
    // an empty optional.
    EXPECT_TRUE(bytes.has_value()) << part;
    return bytes.value_or("");
}

TEST(IssueTokenTest, ExactTextForFixedClaims) {
    // Expiry comes before issue time in this initializer; here they are 86400 seconds apart.
    token::Claims claims{7, "bob", "user", 1700086400, 1700000000};
    auto token = token::IssueToken(claims, kSecret);
    ASSERT_TRUE(token.ok());
    // The allowed set has no '=', '+' or '/', so padding or the ordinary base64 alphabet would
    // fail here.
    EXPECT_EQ(token->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
              std::string::npos);
    auto parts = splitDots(*token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(decodedPart(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(decodedPart(parts[1]),
              R"({"user_id":7,"username":"bob","role":"user","exp":1700086400,"iat":1700000000})");
    // The signature covers the encoded parts and the dot between them, not the decoded JSON.
    auto mac = token::Hmac(token::HmacHash::kSha256, kSecret, parts[0] + "." + parts[1]);
    ASSERT_TRUE(mac.ok());
    EXPECT_EQ(decodedPart(parts[2]), *mac);
}

TEST(IssueTokenTest, PayloadText) {
    struct Case {
        std::string name;
        token::Claims claims;
        std::string payload;
    };
    const std::uint64_t max_id = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {"HTML characters escaped",
         {1, "<b>&", "user", 10, 5},
         R"({"user_id":1,"username":"\u003cb\u003e\u0026","role":"user","exp":10,"iat":5})"},
        {"Korean as it stands",
         {2, "관리자", "admin", 10, 5},
         R"({"user_id":2,"username":"관리자","role":"admin","exp":10,"iat":5})"},
        {"quote and backslash",
         {3, "a\"b\\", "user", 10, 5},
         R"({"user_id":3,"username":"a\"b\\","role":"user","exp":10,"iat":5})"},
        {"largest id, times before 1970",
         {max_id, "x", "user", -7200, -3600},
         R"({"user_id":18446744073709551615,"username":"x","role":"user","exp":-7200,"iat":-3600})"},
        {"times left out when unset",
         {4, "x", "user", std::nullopt, std::nullopt},
         R"({"user_id":4,"username":"x","role":"user"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto token = token::IssueToken(c.claims, kSecret);
        ASSERT_TRUE(token.ok());
        auto parts = splitDots(*token);
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_EQ(decodedPart(parts[1]), c.payload);
    }
}

TEST(NewClaimsTest, TimesAreWholeSecondsCutDown) {
    struct Case {
        std::string name;
        std::int64_t hours;
        std::int64_t now_ms;
        std::int64_t exp;
        std::int64_t iat;
    };
    // Hours past this bound in either direction are expected to be clamped to it, with the sign
    // kept.
    constexpr std::int64_t kLimit = 2562047;
    // Rounding goes towards the past, not towards zero: -1500 ms becomes -2 s, and one hour later,
    // 3598500 ms, becomes 3598 s.
    const Case cases[] = {
        {"a day, fraction dropped", 24, 1700000000999, 1700086400, 1700000000},
        {"zero hours", 0, 1700000000500, 1700000000, 1700000000},
        {"negative hours", -2, 1700000000000, 1699992800, 1700000000},
        {"before 1970 rounds down", 1, -1500, 3598, -2},
        {"largest lifetime", kLimit, 1700000000000, 1700000000 + kLimit * 3600, 1700000000},
        {"beyond the largest lifetime", std::numeric_limits<std::int64_t>::max(), 1700000000000,
         1700000000 + kLimit * 3600, 1700000000},
        {"beyond the most negative lifetime", std::numeric_limits<std::int64_t>::min(),
         1700000000000, 1700000000 - kLimit * 3600, 1700000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto claims = token::NewClaims(9, "carol", "admin", c.hours, atMillis(c.now_ms));
        EXPECT_EQ(claims.user_id, 9u);
        EXPECT_EQ(claims.username, "carol");
        EXPECT_EQ(claims.role, "admin");
        EXPECT_EQ(claims.expires_at, c.exp);
        EXPECT_EQ(claims.issued_at, c.iat);
    }
}

TEST(IssueTokenTest, RoundTripThroughVerification) {
    struct Case {
        std::string name;
        std::uint64_t id;
        std::string username;
        std::int64_t hours;
        std::int64_t verify_after_seconds;
        bool valid;
    };
    // Expiry is exclusive: a 24-hour token passes at 86399 seconds and fails at 86400, so a zero
    // lifetime is never valid.
    const Case cases[] = {
        {"fresh", 7, "bob", 24, 0, true},
        {"last second of a day", 7, "bob", 24, 86399, true},
        {"after a day", 7, "bob", 24, 86400, false},
        {"zero lifetime", 7, "bob", 0, 0, false},
        {"escaped name comes back", 8, "<a&b>", 1, 10, true},
        {"id at 2^53", 9007199254740992u, "big", 1, 0, true},
    };
    const std::int64_t issued = 1700000000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto claims = token::NewClaims(c.id, c.username, "user", c.hours, atMillis(issued * 1000));
        auto token = token::IssueToken(claims, kSecret);
        ASSERT_TRUE(token.ok());
        auto verified = token::VerifyToken(*token, kSecret, issued + c.verify_after_seconds);
        ASSERT_EQ(verified.ok(), c.valid);
        // A rejected token has no claims to compare.
        if (!c.valid) continue;
        EXPECT_EQ(verified->user_id, c.id);
        EXPECT_EQ(verified->username, c.username);
        EXPECT_EQ(verified->role, "user");
        // Verified at the issue time, when the token is unexpired, so only the different secret
        // can explain the rejection.
        EXPECT_FALSE(token::VerifyToken(*token, "another secret", issued).ok());
    }
}

}  // namespace
