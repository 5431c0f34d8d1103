#pragma once

#include <string>
#include <string_view>

#include "httpserver/routing/context.h"

namespace httpserver {

// The methods and request headers that a preflight answer allows, whatever was asked for.
inline constexpr std::string_view kCorsAllowedMethods = "GET,POST,PUT,DELETE,PATCH";
inline constexpr std::string_view kCorsAllowedHeaders = "Origin,Content-Type,Authorization";

// An origin as browsers send it (RFC 6454): scheme and host in lower case, joined by "://". A
// port stays part of the host; anything from the first "/", "?" or "#" after the host is
// dropped. A text without "://" is only lower-cased.
std::string NormalizeOrigin(std::string_view origin);

// The cross-origin policy for exactly one allowed origin, compared without regard to letter
// case and never by prefix or pattern. It marks every reply as varying by Origin, echoes the
// origin when allowed, and answers a preflight (OPTIONS with Access-Control-Request-Method)
// itself with 204. It never refuses a request: a browser withholds a reply that lacks
// Access-Control-Allow-Origin, which is all the protection this needs.
RequestFn NewCORS(std::string_view allowed_origin);

}  // namespace httpserver
