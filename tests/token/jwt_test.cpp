/*
 * Checks token::VerifyToken against two tables of tokens, most of them built and signed on the
 * spot. The helpers stack: claimsWithExp and payloadWith write the JSON, sign encodes it, and
 * signParts joins and signs the encoded parts, so a case can be wrong in one place and correct
 * elsewhere. Accepted tokens are compared by identity, refused ones by a piece of the error
 * message, which shows which check stopped them.
 */
#include "token/jwt.h"

#include <gtest/gtest.h>

#include <string>

#include "token/jws.h"

namespace {

using token::HmacHash;

constexpr std::string_view kSecret = "test-secret";
// Passed to VerifyToken as the current time, so results do not depend on the real clock. The exp
// and nbf cases sit within a second or so on either side of it.
constexpr std::int64_t kNow = 1700000000;
constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

std::string b64(std::string_view bytes) {
    std::string out;
    token::AppendBase64Url(out, bytes);
    return out;
}

// Signs exactly the two given part texts, so that malformed parts reach the later checks.
std::string signParts(std::string_view header_part,
                      std::string_view payload_part,
                      token::HmacHash hash = token::HmacHash::kSha256,
                      std::string_view secret = kSecret) {
    // The MAC covers the encoded texts and the dot between them, not the decoded JSON. A padded
    // header therefore still gets a matching signature, and only the decoding can refuse it.
    std::string signing_input = std::string(header_part) + "." + std::string(payload_part);
    auto mac = token::Hmac(hash, secret, signing_input);
    EXPECT_TRUE(mac.ok());
    // EXPECT_TRUE does not stop the function, so a failed MAC is replaced by an empty string
    // instead of being read.
    return signing_input + "." + b64(mac.ok() ? *mac : std::string());
}

std::string sign(std::string_view header,
                 std::string_view payload,
                 token::HmacHash hash = token::HmacHash::kSha256) {
    // The hash is chosen apart from the header's alg, which lets a case name HS256 while signing
    // with SHA-384.
    return signParts(b64(header), b64(payload), hash);
}

std::string payloadWith(std::string_view members) {
    // The fixed part ends in a comma, so members must hold at least one member for the result to
    // be valid JSON.
    return R"({"user_id":7,"username":"bob","role":"user",)" + std::string(members) + "}";
}

std::string claimsWithExp(std::string_view exp) {
    // exp is pasted in as raw JSON, so callers can pass a fraction, null, {} or a text with its
    // own quotes.
    return payloadWith(R"("exp":)" + std::string(exp) + R"(,"iat":1699999000)");
}

// A valid token with one part replaced by the given text.
std::string replacePart(const std::string& token, int index, std::string_view text) {
    // The token must contain two dots. Index 0 is the header, 1 the payload and 2 the signature;
    // nothing is signed again, so a new header or payload keeps the old signature.
    auto first = token.find('.');
    auto second = token.find('.', first + 1);
    std::string parts[] = {token.substr(0, first), token.substr(first + 1, second - first - 1),
                           token.substr(second + 1)};
    parts[index] = text;
    return parts[0] + "." + parts[1] + "." + parts[2];
}

TEST(VerifyTokenTest, AcceptsAndReadsIdentity) {
    struct Case {
        std::string name;
        std::string token;
        std::uint64_t user_id;
        std::string username;
    };
    // One second after kNow is the smallest whole exp that is accepted; an exp equal to kNow is
    // among the refusals.
    const std::string valid = claimsWithExp("1700000001");
    const Case cases[] = {
        {"HS256, one second left", sign(kHs256, valid), 7, "bob"},
        {"HS384", sign(R"({"alg":"HS384"})", valid, token::HmacHash::kSha384), 7, "bob"},
        {"HS512", sign(R"({"alg":"HS512"})", valid, token::HmacHash::kSha512), 7, "bob"},
        {"exp 0 sets no limit", sign(kHs256, claimsWithExp("0")), 7, "bob"},
        {"no exp", sign(kHs256, R"({"user_id":7,"username":"bob","role":"user"})"), 7, "bob"},
        {"exp fraction still ahead", sign(kHs256, claimsWithExp("1700000001.9")), 7, "bob"},
        {"nbf reached", sign(kHs256, payloadWith(R"("nbf":1700000000)")), 7, "bob"},
        {"nbf 0", sign(kHs256, payloadWith(R"("nbf":0)")), 7, "bob"},
        {"iat in the future is not examined", sign(kHs256, payloadWith(R"("iat":1800000000)")), 7,
         "bob"},
        {"last alg wins", sign(R"({"alg":"none","alg":"HS256"})", valid), 7, "bob"},
        {"escaped key and text",
         sign(kHs256, R"({"user_\u0069d":7,"username":"b\u003cb","role":"user"})"), 7, "b<b"},
        {"fraction of the id dropped",
         sign(kHs256, R"({"user_id":41.99,"username":"bob","role":"user"})"), 41, "bob"},
        {"id read as a double",
         sign(kHs256, R"({"user_id":9007199254740993,"username":"bob","role":"user"})"),
         9007199254740992u, "bob"},
        {"largest double below 2^64",
         sign(kHs256, R"({"user_id":1.8446744073709550e19,"username":"bob","role":"user"})"),
         18446744073709549568u, "bob"},
        {"Korean name", sign(kHs256, R"({"user_id":1,"username":"관리자","role":"admin"})"), 1,
         "관리자"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto claims = token::VerifyToken(c.token, kSecret, kNow);
        // ASSERT rather than EXPECT, because the lines below read the claims, which exist only on
        // success.
        ASSERT_TRUE(claims.ok()) << claims.error().message;
        EXPECT_EQ(claims->user_id, c.user_id);
        EXPECT_EQ(claims->username, c.username);
        // Roles differ between the cases and have no column in the table, so only their presence
        // is checked.
        EXPECT_FALSE(claims->role.empty());
    }
}

TEST(VerifyTokenTest, Refusals) {
    // Expires an hour after kNow, so cases derived from this token are not refused for their age.
    const std::string valid = sign(kHs256, claimsWithExp("1700003600"));
    const std::string valid_sig = valid.substr(valid.rfind('.') + 1);
    // This header's encoding needs padding and uses "_", so it has a padded and a standard form.
    const std::string odd_header = b64(R"({"alg":"HS256","k":"???"})");
    // '?' is 0x3f; where it is the last byte of a group of three, its low six bits are 63, which
    // encodes as '_'. The next lines need that letter to replace.
    ASSERT_NE(odd_header.find('_'), std::string::npos);
    std::string std_alphabet_header = odd_header;
    // '/' stands for 63 in the standard alphabet as '_' does in the URL-safe one, so the header
    // would mean the same and only the alphabet is wrong.
    std_alphabet_header[odd_header.find('_')] = '/';
    const std::string payload_part = b64(claimsWithExp("1700003600"));
    std::string tampered_sig = valid;
    // Changes the first character because all six of its bits count. The last of the 43 characters
    // for a 32-byte MAC has two unused bits, which the decoder ignores, so a change there could
    // leave the bytes the same. The choice between A and B makes sure the character really
    // differs.
    tampered_sig[valid.rfind('.') + 1] = valid_sig[0] == 'A' ? 'B' : 'A';

    struct Case {
        std::string name;
        std::string token;
        // A piece of the expected message, long enough to tell the checks apart.
        std::string_view reason;
    };
    // Many header cases use exp 0, which sets no limit, so expiry cannot be the cause of the
    // refusal. The tampered payload is valid JSON with a future exp and lacks only iat, leaving
    // the signature to catch it. A user_id of -0.5 is refused although cutting its fraction would
    // give 0, so the range applies before the cut. 2^64-1 rounds up to 2^64 as a double and falls
    // outside the range. A null payload passes as JSON and fails only at user_id, while a null
    // header is refused at once.
    const Case cases[] = {
        {"empty", "", "three parts"},
        {"no dot", "abc", "three parts"},
        {"one dot", "abc.def", "three parts"},
        {"four parts", valid + ".x", "three parts"},
        {"header not base64url", replacePart(valid, 0, "!!!"), "header is not"},
        {"header padded", signParts(odd_header + "=", payload_part), "header is not"},
        {"header in the standard alphabet", signParts(std_alphabet_header, payload_part),
         "header is not"},
        {"header not JSON", sign("{alg", claimsWithExp("0")), "header is not"},
        {"header an array", sign(R"(["HS256"])", claimsWithExp("0")), "header is not"},
        {"header null", sign("null", claimsWithExp("0")), "header is not"},
        {"header with trailing bytes", sign(R"({"alg":"HS256"} x)", claimsWithExp("0")),
         "header is not"},
        {"alg missing", sign(R"({"typ":"JWT"})", claimsWithExp("0")), "no alg"},
        {"alg not text", sign(R"({"alg":256})", claimsWithExp("0")), "not text"},
        {"alg null", sign(R"({"alg":null})", claimsWithExp("0")), "not text"},
        {"alg unknown", sign(R"({"alg":"HS257"})", claimsWithExp("0")), "no signing method"},
        {"alg in lower case", sign(R"({"alg":"hs256"})", claimsWithExp("0")), "no signing method"},
        {"alg none", sign(R"({"alg":"none"})", claimsWithExp("0")), "unexpected signing method"},
        {"alg none, no signature", b64(R"({"alg":"none"})") + "." + payload_part + ".",
         "unexpected signing method"},
        {"alg RS256", sign(R"({"alg":"RS256"})", claimsWithExp("0")), "unexpected signing method"},
        {"payload not base64url", replacePart(valid, 1, "a*b"), "payload is not"},
        {"payload an array", sign(kHs256, "[1]"), "payload is not"},
        {"payload a text", sign(kHs256, R"("x")"), "payload is not"},
        {"payload cut short", sign(kHs256, R"({"user_id":)"), "payload is not"},
        {"signature not base64url", replacePart(valid, 2, "@@@"), "signature is not"},
        {"signature padded", replacePart(valid, 2, valid_sig + "="), "signature is not"},
        {"tampered payload", replacePart(valid, 1, b64(payloadWith(R"("exp":1700003600)"))),
         "mismatch"},
        {"tampered signature", tampered_sig, "mismatch"},
        {"signed under another secret",
         signParts(b64(kHs256), payload_part, token::HmacHash::kSha256, "other"), "mismatch"},
        {"header says HS256, signed with SHA-384",
         sign(kHs256, claimsWithExp("0"), token::HmacHash::kSha384), "mismatch"},
        {"empty signature", replacePart(valid, 2, ""), "mismatch"},
        {"expired at this second", sign(kHs256, claimsWithExp("1700000000")), "expired"},
        {"expired before", sign(kHs256, claimsWithExp("1699999999")), "expired"},
        {"exp fraction cut down", sign(kHs256, claimsWithExp("1700000000.5")), "expired"},
        {"exp negative", sign(kHs256, claimsWithExp("-1")), "expired"},
        {"nbf ahead", sign(kHs256, payloadWith(R"("nbf":1700000001)")), "not valid yet"},
        {"exp a text", sign(kHs256, claimsWithExp(R"("1800000000")")), "not a number"},
        {"exp null", sign(kHs256, claimsWithExp("null")), "not a number"},
        {"exp an object", sign(kHs256, claimsWithExp("{}")), "not a number"},
        {"exp true", sign(kHs256, claimsWithExp("true")), "not a number"},
        {"nbf a text", sign(kHs256, payloadWith(R"("nbf":"0")")), "not a number"},
        {"payload null", sign(kHs256, "null"), "user_id is not a number"},
        {"user_id missing", sign(kHs256, R"({"username":"bob","role":"user"})"),
         "user_id is not a number"},
        {"user_id a text", sign(kHs256, R"({"user_id":"7","username":"bob","role":"user"})"),
         "user_id is not a number"},
        {"user_id null", sign(kHs256, R"({"user_id":null,"username":"bob","role":"user"})"),
         "user_id is not a number"},
        {"user_id negative", sign(kHs256, R"({"user_id":-1,"username":"bob","role":"user"})"),
         "out of range"},
        {"user_id just below zero",
         sign(kHs256, R"({"user_id":-0.5,"username":"bob","role":"user"})"), "out of range"},
        {"user_id 1e20", sign(kHs256, R"({"user_id":1e20,"username":"bob","role":"user"})"),
         "out of range"},
        {"user_id 2^64",
         sign(kHs256, R"({"user_id":1.8446744073709552e19,"username":"bob","role":"user"})"),
         "out of range"},
        {"user_id 2^64-1 rounds up to 2^64",
         sign(kHs256, R"({"user_id":18446744073709551615,"username":"bob","role":"user"})"),
         "out of range"},
        {"username a number", sign(kHs256, R"({"user_id":7,"username":5,"role":"user"})"),
         "username is not text"},
        {"username missing", sign(kHs256, R"({"user_id":7,"role":"user"})"),
         "username is not text"},
        {"role missing", sign(kHs256, R"({"user_id":7,"username":"bob"})"), "role is not text"},
        {"role null", sign(kHs256, R"({"user_id":7,"username":"bob","role":null})"),
         "role is not text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto claims = token::VerifyToken(c.token, kSecret, kNow);
        // An unexpected success prints the user_id it read; stopping here also keeps error() from
        // being called on a success.
        ASSERT_FALSE(claims.ok()) << claims->user_id;
        EXPECT_NE(claims.error().message.find(c.reason), std::string::npos)
            << claims.error().message;
    }
}

}  // namespace
