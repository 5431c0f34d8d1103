#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace httpserver {

// A text field of a request record that a body may fill.
struct BodyField {
    std::string_view json_name;   // key in a JSON body, e.g. "fileName"
    std::string_view field_name;  // name in forms and XML, e.g. "FileName"
    std::string* target;
};

// The largest body, decoded, that a parse accepts: the server's own request body limit.
inline constexpr std::size_t kMaxDecodedBody = 4194304;

// Fills the fields from a request body chosen by its Content-Type header value: JSON (any type
// ending in "json" once a "+suffix" subtype is reduced to its suffix and parameters cut off),
// application/x-www-form-urlencoded, multipart/form-data, text/xml or application/xml. The
// body is first decoded by its Content-Encoding. On failure no field is changed; an unsupported
// type fails with kUnsupportedType without looking at the body, a body that cannot be read with
// kBadRequest (or kTooLarge / kUnsupportedCoding for its coding).
// Whether ParseBody reads a body of this Content-Type header value as multipart/form-data: the
// server uses it to decide which bodies to check with MultipartBodyParses while reading them.
bool IsMultipartFormData(std::string_view content_type);

common::Status ParseBody(std::string_view content_type,
                         std::string_view content_encoding,
                         std::string_view body,
                         std::span<const BodyField> fields);

}  // namespace httpserver
