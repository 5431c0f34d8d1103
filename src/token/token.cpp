#include "token/token.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "common/json_writer.h"
#include "token/jws.h"

namespace token {
namespace {

// base64url of {"alg":"HS256","typ":"JWT"}: the header never changes, so it is encoded once.
constexpr std::string_view kHeaderPart = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

void appendInt(std::string& out, std::int64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    (void)ec;  // 24 bytes hold any 64-bit integer
    out.append(buffer, end);
}

std::string payloadJson(const Claims& claims) {
    std::string out;
    out.reserve(96 + claims.username.size() + claims.role.size());
    out += R"({"user_id":)";
    common::AppendJsonUint(out, claims.user_id);
    out += R"(,"username":)";
    common::AppendJsonString(out, claims.username);
    out += R"(,"role":)";
    common::AppendJsonString(out, claims.role);
    if (claims.expires_at) {
        out += R"(,"exp":)";
        appendInt(out, *claims.expires_at);
    }
    if (claims.issued_at) {
        out += R"(,"iat":)";
        appendInt(out, *claims.issued_at);
    }
    out += '}';
    return out;
}

// The largest lifetime whose count of nanoseconds fits a signed 64-bit integer; the settings keep
// within it already, this keeps the arithmetic below defined whatever the caller passes.
constexpr std::int64_t kMaxExpiryHours = 2562047;

std::int64_t wholeSeconds(common::Time t) {
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace

Claims NewClaims(std::uint64_t user_id,
                 std::string username,
                 std::string role,
                 std::int64_t expiry_hours,
                 common::Time now) {
    Claims claims;
    claims.user_id = user_id;
    claims.username = std::move(username);
    claims.role = std::move(role);
    claims.expires_at = wholeSeconds(
        now + std::chrono::hours(std::clamp(expiry_hours, -kMaxExpiryHours, kMaxExpiryHours)));
    claims.issued_at = wholeSeconds(now);
    return claims;
}

common::Result<std::string> IssueToken(const Claims& claims, std::string_view secret) {
    std::string token(kHeaderPart);
    token += '.';
    AppendBase64Url(token, payloadJson(claims));
    auto signature = Hmac(HmacHash::kSha256, secret, token);
    if (!signature.ok()) return signature.error();
    token += '.';
    AppendBase64Url(token, *signature);
    return token;
}

}  // namespace token
