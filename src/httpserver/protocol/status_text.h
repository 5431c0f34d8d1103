#pragma once

#include <string_view>

namespace httpserver {

// The standard reason phrase of a status code; empty for a code without one.
std::string_view StatusText(int status);

}  // namespace httpserver
