#pragma once

#include <string>
#include <string_view>

#include "httpserver/routing/context.h"

namespace httpserver {

// Appends a reply as it goes onto the wire: the status line, then Date, Content-Type,
// Content-Length, the headers that were set in their order, and "Connection: close" last.
// A reply to HEAD carries the length of the body it leaves out.
void AppendReply(
    std::string& out, const Reply& reply, std::string_view date, bool head, bool close);

}  // namespace httpserver
