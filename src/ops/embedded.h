#pragma once

#include <string_view>

namespace ops {

// docs/openapi.yaml as it was when the binary was built.
std::string_view OpenApiDocument();

// The commit the binary was built from (short hash, "-dirty" when the tree had edits), or
// "unknown" when it was not built from a git checkout.
std::string_view BuildCommit();

// The project's version.
std::string_view BuildVersion();

}  // namespace ops
