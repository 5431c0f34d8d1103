#pragma once

#include <string>
#include <string_view>

#include "httpserver/body/form.h"

namespace httpserver {

// The boundary parameter of a multipart Content-Type header value, unquoted, into `boundary`.
// False when it is absent, empty, longer than the 70 characters RFC 2046 allows, or the
// parameters cannot be read.
bool MultipartBoundary(std::string_view content_type, std::string& boundary);

// Visits the plain fields of a multipart/form-data body (RFC 7578) in order: parts whose
// Content-Disposition is form-data with a name and no filename. File parts and parts of other
// dispositions are skipped. False, after visiting the fields before it, when the body is not a
// well-formed multipart body ending in its close delimiter.
bool ForEachMultipartField(std::string_view boundary,
                           std::string_view body,
                           const FormFieldVisitor& visit);

// Whether a body declared with this Content-Type header value parses as multipart form data.
// The server asks this while it reads such a body, before any handler runs.
bool MultipartBodyParses(std::string_view content_type_header, std::string_view body);

}  // namespace httpserver
