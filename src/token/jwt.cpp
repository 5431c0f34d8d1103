#include "token/jwt.h"

#include <openssl/crypto.h>
#include <simdjson.h>

#include <array>
#include <cmath>
#include <optional>

#include "token/jws.h"

namespace token {
namespace {

namespace dom = simdjson::dom;

using common::MakeError;

// 2^64: the first value that no unsigned 64-bit id can hold.
constexpr double kIdLimit = 18446744073709551616.0;

struct Method final {
    std::string_view name;
    std::optional<HmacHash> hmac;  // nullopt: a method this server never accepts
};

// Every name registered for JWS by RFC 7518 and RFC 8037. Only the HMAC ones can be checked with
// a shared secret; the others are known, so that they are refused as the wrong method.
constexpr std::array<Method, 14> kMethods{{
    {"HS256", HmacHash::kSha256},
    {"HS384", HmacHash::kSha384},
    {"HS512", HmacHash::kSha512},
    {"RS256", std::nullopt},
    {"RS384", std::nullopt},
    {"RS512", std::nullopt},
    {"ES256", std::nullopt},
    {"ES384", std::nullopt},
    {"ES512", std::nullopt},
    {"PS256", std::nullopt},
    {"PS384", std::nullopt},
    {"PS512", std::nullopt},
    {"EdDSA", std::nullopt},
    {"none", std::nullopt},
}};

const Method* findMethod(std::string_view name) {
    for (const auto& m : kMethods) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

struct Parts final {
    std::string_view header, payload, signature;
};

std::optional<Parts> splitToken(std::string_view token) {
    auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = token.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1),
                 token.substr(second + 1)};
}

// The element lives in the parser until its next parse.
std::optional<dom::element> decodeJson(dom::parser& parser, std::string_view part) {
    auto bytes = DecodeBase64Url(part);
    if (!bytes) return std::nullopt;
    dom::element root;
    if (parser.parse(bytes->data(), bytes->size(), true).get(root) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return root;
}

// A member named twice counts with its last value, as a JSON object decoded into a map would.
std::optional<dom::element> member(dom::element object, std::string_view key) {
    std::optional<dom::element> found;
    dom::object members;
    if (object.get_object().get(members) != simdjson::SUCCESS) return found;
    for (auto field : members) {
        if (field.key == key) found = field.value;
    }
    return found;
}

common::Result<const Method*> readMethod(dom::parser& parser, std::string_view header_part) {
    auto header = decodeJson(parser, header_part);
    if (!header || !header->is_object()) return MakeError("token header is not a JSON object");
    auto alg = member(*header, "alg");
    if (!alg) return MakeError("token header has no alg");
    std::string_view name;
    if (alg->get_string().get(name) != simdjson::SUCCESS) return MakeError("token alg is not text");
    const Method* method = findMethod(name);
    if (method == nullptr) return MakeError("token alg names no signing method");
    return method;
}

common::Status checkSignature(const Method& method,
                              std::string_view token,
                              std::size_t signed_length,
                              std::string_view signature,
                              std::string_view secret) {
    if (!method.hmac) return MakeError("unexpected signing method");
    auto expected = Hmac(*method.hmac, secret, token.substr(0, signed_length));
    if (!expected.ok()) return expected.error();
    if (expected->size() != signature.size() ||
        CRYPTO_memcmp(expected->data(), signature.data(), signature.size()) != 0) {
        return MakeError("token signature mismatch");
    }
    return common::Ok();
}

// exp and nbf: absent or 0 sets no bound; any other non-number refuses. The number is cut down
// to the whole second before it is compared.
std::optional<double> timeBound(dom::element claims, std::string_view key, bool& malformed) {
    auto value = member(claims, key);
    if (!value) return std::nullopt;
    double seconds = 0;
    if (!value->is_number() || value->get_double().get(seconds) != simdjson::SUCCESS) {
        malformed = true;
        return std::nullopt;
    }
    if (seconds == 0) return std::nullopt;
    return std::floor(seconds);
}

common::Status checkTimes(dom::element claims, std::int64_t now) {
    bool malformed = false;
    auto exp = timeBound(claims, "exp", malformed);
    auto nbf = timeBound(claims, "nbf", malformed);
    if (malformed) return MakeError("token exp or nbf is not a number");
    const auto current = static_cast<double>(now);
    if (exp && !(current < *exp)) return MakeError("token has expired");
    if (nbf && current < *nbf) return MakeError("token is not valid yet");
    return common::Ok();
}

common::Result<VerifiedClaims> readIdentity(dom::element claims) {
    VerifiedClaims out;
    auto id = member(claims, "user_id");
    double number = 0;
    if (!id || !id->is_number() || id->get_double().get(number) != simdjson::SUCCESS) {
        return MakeError("token user_id is not a number");
    }
    // Anything outside [0, 2^64) has no unsigned 64-bit value, and converting it would be
    // undefined; such a token can only come from a holder of the secret, and is still refused.
    if (!std::isfinite(number) || !(number >= 0) || number >= kIdLimit) {
        return MakeError("token user_id is out of range");
    }
    out.user_id = static_cast<std::uint64_t>(number);
    std::string_view text;
    auto username = member(claims, "username");
    if (!username || username->get_string().get(text) != simdjson::SUCCESS) {
        return MakeError("token username is not text");
    }
    out.username = text;
    auto role = member(claims, "role");
    if (!role || role->get_string().get(text) != simdjson::SUCCESS) {
        return MakeError("token role is not text");
    }
    out.role = text;
    return out;
}

}  // namespace

common::Result<VerifiedClaims> VerifyToken(std::string_view token,
                                           std::string_view secret,
                                           std::int64_t now_unix_seconds) {
    auto parts = splitToken(token);
    if (!parts) return MakeError("token does not have three parts");
    thread_local dom::parser parser;
    auto method = readMethod(parser, parts->header);
    if (!method.ok()) return method.error();
    // The header's elements are gone from here on: the parser now holds the payload.
    auto claims = decodeJson(parser, parts->payload);
    if (!claims || !(claims->is_object() || claims->is_null())) {
        return MakeError("token payload is not a JSON object");
    }
    auto signature = DecodeBase64Url(parts->signature);
    if (!signature) return MakeError("token signature is not base64url");
    std::size_t signed_length = parts->header.size() + 1 + parts->payload.size();
    if (auto s = checkSignature(**method, token, signed_length, *signature, secret); !s.ok()) {
        return s.error();
    }
    if (auto s = checkTimes(*claims, now_unix_seconds); !s.ok()) return s.error();
    return readIdentity(*claims);
}

}  // namespace token
