#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

// Parses the bytes of an environment file. Each name appears once, in the order of its first
// assignment, with the value of its last. nullopt when the file is malformed anywhere, or when
// its references would bring in more than a mebibyte in all.
std::optional<EnvAssignments> ParseEnvFile(std::string_view text);

// Sets the file's variables in the process environment, never replacing one that exists (even
// empty). A missing, unreadable or malformed file changes nothing and says nothing.
void ApplyEnvFile(const std::string& path);

}  // namespace config
