#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/time.h"

namespace database {

// A statement argument. Text is borrowed, so a Value must not outlive the text it was made from;
// building one from a temporary string is refused for that reason.
class Value final {
public:
    using Variant = std::variant<std::monostate,
                                 bool,
                                 std::int64_t,
                                 std::uint64_t,
                                 double,
                                 std::string_view,
                                 common::Time>;

    Value() = default;  // SQL NULL
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <std::signed_integral T>
    Value(T i) : v_(static_cast<std::int64_t>(i)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Value(T u) : v_(static_cast<std::uint64_t>(u)) {}
    Value(double d) : v_(d) {}
    Value(std::string_view s) : v_(s) {}
    Value(const char* s) : v_(std::string_view(s)) {}
    Value(const std::string& s) : v_(std::string_view(s)) {}
    Value(std::string&&) = delete;
    Value(common::Time t) : v_(t) {}
    Value(const std::optional<common::Time>& t) {
        if (t) v_ = *t;
    }

    const Variant& get() const { return v_; }

    // A secret value is sent to the server as it is but never shown in the statement log.
    bool secret() const { return secret_; }
    Value& MarkSecret(bool secret = true) {
        secret_ = secret;
        return *this;
    }

private:
    Variant v_;
    bool secret_ = false;
};

}  // namespace database
