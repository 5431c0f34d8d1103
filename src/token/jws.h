#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// The pieces of the compact JWS form (RFC 7515) that both the token issuer and the guard use.
namespace token {

enum class HmacHash { kSha256, kSha384, kSha512 };

// Base64url (RFC 4648 section 5) without padding.
void AppendBase64Url(std::string& out, std::string_view bytes);

// Decodes base64url without padding; nullopt for "=", "+", "/", any other foreign byte, or a
// length that no encoding can have.
std::optional<std::string> DecodeBase64Url(std::string_view text);

// The HMAC of data under key with the given hash, as raw bytes.
common::Result<std::string> Hmac(HmacHash hash, std::string_view key, std::string_view data);

}  // namespace token
