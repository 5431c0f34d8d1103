#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace httpserver {

// The methods the server knows, in the order an Allow header lists them.
enum class Method : unsigned char {
    kGet,
    kHead,
    kPost,
    kPut,
    kDelete,
    kConnect,
    kOptions,
    kTrace,
    kPatch
};

inline constexpr std::size_t kMethodCount = 9;

inline constexpr std::array<std::string_view, kMethodCount> kMethodNames = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

inline constexpr std::string_view MethodName(Method m) {
    return kMethodNames[static_cast<std::size_t>(m)];
}

// Exact, case-sensitive: "get" is not a method this server serves.
std::optional<Method> ParseMethod(std::string_view text);

}  // namespace httpserver
