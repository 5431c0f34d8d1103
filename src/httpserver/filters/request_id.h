#pragma once

#include <string>
#include <string_view>

namespace httpserver {

// An incoming X-Request-Id of 1 to 64 letters, digits, '-', '_', '.' or ':' is kept, so that a
// proxy's id follows the request; anything else is replaced by 32 random hex digits.
std::string RequestIdFor(std::string_view incoming);

// The trace id of a W3C traceparent ("00-<32 hex>-<16 hex>-<2 hex>", RFC-style lower-case hex,
// neither id all zeros); empty when the header is not one.
std::string_view TraceIdOf(std::string_view traceparent);

}  // namespace httpserver
