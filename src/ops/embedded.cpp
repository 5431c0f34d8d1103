/*
 * Returns the version text that the QUARN_VERSION macro held at compile time.
 */
#include "ops/embedded.h"

namespace ops {

std::string_view BuildVersion() { return QUARN_VERSION; }

}  // namespace ops
