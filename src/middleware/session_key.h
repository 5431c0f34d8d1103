#pragma once

#include <cstdint>
#include <string>

namespace middleware {

// Where an account's live session is kept in the session store: "session:" and the account id
// in decimal.
std::string SessionKey(std::uint64_t id);

}  // namespace middleware
