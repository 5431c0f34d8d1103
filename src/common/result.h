#pragma once

#include <string>
#include <utility>
#include <variant>

namespace common {

// Only the distinctions that callers act on; everything else is kInternal with its text.
enum class ErrorCode {
    kInternal,
    kNotFound,           // no such record, or no route for the path
    kMethodNotAllowed,   // the path has routes, but under other methods
    kBadRequest,         // a request that cannot be read as sent
    kTooLarge,           // a body that decodes beyond the limit
    kUnsupportedCoding,  // a content coding that cannot be undone here
    kUnsupportedType,    // a content type whose bodies are not read here
};

struct Error {
    ErrorCode code = ErrorCode::kInternal;
    std::string message;  // the text a caller may show as it stands
};

inline Error MakeError(std::string message) {
    return Error{ErrorCode::kInternal, std::move(message)};
}
inline Error MakeError(ErrorCode code, std::string message) {
    return Error{code, std::move(message)};
}
inline Error NotFound(std::string message) {
    return Error{ErrorCode::kNotFound, std::move(message)};
}

// A value or the error that prevented it; errors travel by return, never by exception.
template <class T>
class [[nodiscard]] Result final {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { return std::get<1>(state_); }
    Error&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

using Status = Result<std::monostate>;

inline Status Ok() { return Status(std::monostate{}); }

}  // namespace common
