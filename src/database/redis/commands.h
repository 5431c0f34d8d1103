#pragma once

// The encoded commands of the operations that take more than a key.

#include <chrono>
#include <string>
#include <string_view>

namespace database {

std::string SetCommand(std::string_view key, std::string_view value, std::chrono::seconds ttl);
std::string DelIfEqualCommand(std::string_view key, std::string_view value);
// WAIT for `replicas` replicas, at most `within`.
std::string WaitCommand(int replicas, std::chrono::milliseconds within);

}  // namespace database
