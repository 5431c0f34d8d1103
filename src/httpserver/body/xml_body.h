#pragma once

#include <string_view>

#include "httpserver/body/form.h"

namespace httpserver {

// Visits each child element of an XML document's root element, in order, with its name and its
// own character data (text and CDATA directly inside it; nested elements contribute nothing).
// False when the body is not well formed XML with one root. No DTD is read: a document that
// declares one is refused, and only the five predefined entities and character references are
// expanded, so a body can never make the parser fetch or grow anything.
bool ForEachXmlField(std::string_view body, const FormFieldVisitor& visit);

}  // namespace httpserver
