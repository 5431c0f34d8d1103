/*
 * Finds a method by its index in kMethodNames, which must keep the enum's order.
 */
#include "httpserver/protocol/method.h"

namespace httpserver {

std::optional<Method> ParseMethod(std::string_view text) {
    for (std::size_t i = 0; i < kMethodCount; ++i) {
        if (kMethodNames[i] == text) return static_cast<Method>(i);
    }
    return std::nullopt;
}

}  // namespace httpserver
