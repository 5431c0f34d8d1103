#include "token/jws.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string encode(std::string_view bytes) {
    std::string out;
    token::AppendBase64Url(out, bytes);
    return out;
}

TEST(JwsTest, Base64UrlRoundTrip) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // RFC 4648 section 10 vectors, unpadded, and bytes that land on the two URL-safe letters.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode(c.bytes), c.text);
        auto decoded = token::DecodeBase64Url(c.text);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(JwsTest, Base64UrlDecodeRefusals) {
    const std::string_view cases[] = {
        "Zg==",   // padding
        "Zm8=",   // padding
        "+_8",    // standard alphabet
        "-/8",    // standard alphabet
        "Zm9vY",  // a length no encoding has
        "Zm 9v", "Zm9v\n", "Zm9v.", "\xc3\xa9",
    };
    for (auto text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(token::DecodeBase64Url(text).has_value());
    }
}

TEST(JwsTest, Base64UrlIgnoresUnusedLowBits) {
    // "QR" carries the same byte as "QQ" plus four bits that no byte uses.
    auto decoded = token::DecodeBase64Url("QR");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, "A");
}

TEST(JwsTest, HmacMatchesRfc4231) {
    struct Case {
        token::HmacHash hash;
        std::string_view expected;
        std::string_view key = "Jefe";
        std::string_view data = "what do ya want for nothing?";
    };
    // RFC 4231, test case 2, then an empty key and message, which must not reuse an earlier key.
    const Case cases[] = {
        {token::HmacHash::kSha256,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {token::HmacHash::kSha384,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecf"
         "ab21649"},
        {token::HmacHash::kSha512,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
         "8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {token::HmacHash::kSha256,
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto mac = token::Hmac(c.hash, c.key, c.data);
        ASSERT_TRUE(mac.ok());
        EXPECT_EQ(hex(*mac), c.expected);
    }
}

}  // namespace
