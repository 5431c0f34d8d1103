/*
 * Builds the store key of an account's session: id 42 gives "session:42".
 */
#include "middleware/session_key.h"

namespace middleware {

std::string SessionKey(std::uint64_t id) { return "session:" + std::to_string(id); }

}  // namespace middleware
