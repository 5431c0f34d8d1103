/*
 * Carries one request through the route functions and collects the reply they build. Begin has to
 * run first for each request, since the context is reused and still holds the previous one's
 * state. RunRequest then starts the walk through the route table, and route functions pass control
 * on with Next. An error returned or thrown on the way ends up at HandleError, with a plain 500 as
 * the last resort.
 */
#include "httpserver/routing/context.h"

#include <exception>

#include "common/ascii.h"
#include "common/log.h"
#include "httpserver/protocol/status_text.h"
#include "httpserver/routing/router.h"

namespace httpserver {

namespace {

// The context lives on with its thread; one large reply should not pin its memory there.
constexpr std::size_t kKeptBodyCapacity = std::size_t{1024} * 1024;

bool isSafeHeaderValue(std::string_view value) {
    // The length is given explicitly because the set contains a NUL, where a plain literal would
    // end. A CR or LF in a value could start a header line of its own.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// SetHeader and AddHeader silently drop these names, so a route cannot contradict the reply's real
// framing.
bool isServerOwnedHeader(std::string_view name) {
    return common::EqualsIgnoreCase(name, "Date") ||
           common::EqualsIgnoreCase(name, "Content-Length") ||
           common::EqualsIgnoreCase(name, "Connection") ||
           common::EqualsIgnoreCase(name, "Transfer-Encoding");
}

}  // namespace

std::string_view RawPath(std::string_view target) {
    if (!target.starts_with('/')) {
        // Absolute form (RFC 9112 3.2.2): the path starts after the authority.
        std::size_t scheme_end = target.find("://");
        if (scheme_end != std::string_view::npos) {
            std::size_t slash = target.find_first_of("/?#", scheme_end + 3);
            if (slash == std::string_view::npos || target[slash] != '/') return "/";
            target.remove_prefix(slash);
        }
    }
    return target.substr(0, target.find_first_of("?#"));
}

// "/Docs//" becomes "/docs", while "/" stays, since the last character is never removed.
void MatchingForm(std::string_view path, std::string& out) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    out.assign(path);
    for (char& c : out) c = common::LowerAscii(c);
}

// Only pointers to the request, the table and the error handler are kept, so all three must
// outlive the handling of this request.
void Context::Begin(const Request& request,
                    std::string_view peer_ip,
                    const RouteTable* routes,
                    const ErrorHandler* on_error) {
    request_ = &request;
    method_ = ParseMethod(request.method);
    raw_path_ = RawPath(request.target);
    MatchingForm(raw_path_, matching_path_);
    peer_ip_ = peer_ip;
    routes_ = routes;
    on_error_ = on_error;
    route_ = nullptr;
    chain_pos_ = next_route_ = 0;
    param_name_ = param_value_ = {};
    identity_.reset();
    reply_.status = 200;
    reply_.content_type.clear();
    reply_.headers.clear();
    reply_.body.clear();
    // clear() left the capacity as it was, so this still sees how large the last body grew.
    if (reply_.body.capacity() > kKeptBodyCapacity) std::string().swap(reply_.body);
}

// An unknown name and a parameter with an empty value look the same to the caller.
std::string_view Context::Param(std::string_view name) const {
    return common::EqualsIgnoreCase(name, param_name_) ? param_value_ : std::string_view();
}

std::string_view Context::RoutePattern() const {
    // A route matched by prefix does not say which endpoint the path belongs to, so in that case
    // the table is asked.
    if (route_ != nullptr && !route_->prefix) return route_->entered;
    if (routes_ == nullptr || !method_) return {};
    // A preflight asks about the method it names, on the same path.
    std::optional<httpserver::Method> asked = method_;
    if (*method_ == httpserver::Method::kOptions) {
        std::string_view requested = Header("Access-Control-Request-Method");
        if (!requested.empty()) asked = ParseMethod(requested);
    }
    return asked ? routes_->PatternFor(*asked, matching_path_) : std::string_view();
}

// Not a coroutine itself: it hands over the next function's own, which spares a frame per step.
asio::awaitable<common::Status> Context::Next() {
    if (route_ != nullptr && chain_pos_ + 1 < route_->chain.size()) {
        // Advanced before the call, so that a Next() made inside that function reaches the one
        // after it. When the chain is used up, the table takes over again.
        ++chain_pos_;
        return route_->chain[chain_pos_](*this);
    }
    return routes_->Resume(*this);
}

common::Status Context::HandleError(const common::Error& error) {
    // Both a missing handler and an empty one fall back to the standard reply.
    if (on_error_ != nullptr && *on_error_) return (*on_error_)(*this, error);
    return WriteErrorReply(*this, error);
}

void Context::SetHeader(std::string_view name, std::string_view value) {
    // The content type has its own field in the reply and must not also land in the header list.
    if (common::EqualsIgnoreCase(name, "Content-Type")) {
        if (isSafeHeaderValue(value)) SetContentType(value);
        return;
    }
    if (!common::IsToken(name) || isServerOwnedHeader(name) || !isSafeHeaderValue(value)) return;
    // Replaces the value of the first header with that name, in place. Refused names and values
    // return before this and leave the reply unchanged.
    for (auto& [n, v] : reply_.headers) {
        if (common::EqualsIgnoreCase(n, name)) {
            v = value;
            return;
        }
    }
    reply_.headers.emplace_back(name, value);
}

void Context::AddHeader(std::string_view name, std::string_view value) {
    // A reply has one content type, so adding it means replacing it.
    if (common::EqualsIgnoreCase(name, "Content-Type")) return SetHeader(name, value);
    if (!common::IsToken(name) || isServerOwnedHeader(name) || !isSafeHeaderValue(value)) return;
    reply_.headers.emplace_back(name, value);
}

// Extends the first Vary header instead of adding another: "Origin" plus "Accept-Encoding" gives
// "Origin, Accept-Encoding", and adding either again in any letter case changes nothing.
void Context::AddVary(std::string_view token) {
    for (auto& [n, v] : reply_.headers) {
        if (!common::EqualsIgnoreCase(n, "Vary")) continue;
        bool present = false;
        common::ForEachListElement(v, [&](std::string_view item) {
            present = present || common::EqualsIgnoreCase(item, token);
        });
        if (!present) {
            v.append(v.empty() ? "" : ", ").append(token);
        }
        return;
    }
    AddHeader("Vary", token);
}

std::string_view Context::ResponseHeader(std::string_view name) const {
    if (common::EqualsIgnoreCase(name, "Content-Type")) return reply_.content_type;
    for (const auto& [n, v] : reply_.headers) {
        if (common::EqualsIgnoreCase(n, name)) return v;
    }
    return {};
}

void Context::SetBody(std::string_view content_type, std::string_view body) {
    SetContentType(content_type);
    reply_.body.assign(body);
}

void Context::SendStatus(int status) {
    reply_.status = status;
    // A body set earlier is kept, and a code without a phrase leaves the body empty.
    if (reply_.body.empty()) reply_.body.assign(StatusText(status));
}

int ErrorStatus(common::ErrorCode code) {
    // There is no default label, so a compiler can warn when a new code is left out; such a value
    // would give 500.
    switch (code) {
        case common::ErrorCode::kNotFound:
            return 404;
        case common::ErrorCode::kMethodNotAllowed:
            return 405;
        case common::ErrorCode::kBadRequest:
            return 400;
        case common::ErrorCode::kTooLarge:
            return 413;
        case common::ErrorCode::kUnsupportedCoding:
            return 415;
        case common::ErrorCode::kUnsupportedType:
            return 422;
        case common::ErrorCode::kInternal:
            break;
    }
    return 500;
}

common::Status WriteErrorReply(Context& c, const common::Error& error) {
    c.SetStatus(ErrorStatus(error.code));
    c.SetBody(kTextPlainUtf8, error.message);
    return common::Ok();
}

namespace {

// Keeps an exception from the error handler from escaping. It is logged and turned into an error
// status, which makes RunRequest write the fallback.
common::Status handleGuarded(Context& c, const common::Error& error) {
    try {
        return c.HandleError(error);
    } catch (const std::exception& e) {
        common::LogLine(std::string("error handler threw: ") + e.what());
    } catch (...) {
        common::LogLine("error handler threw");
    }
    return common::MakeError("Internal Server Error");
}

}  // namespace

asio::awaitable<void> RunRequest(Context& c) {
    // Answered before the walk begins, so neither route functions nor the error handler see an
    // unknown method.
    if (!c.KnownMethod()) {
        c.SetStatus(400);
        c.SetBody(kTextPlainUtf8, "Invalid http method");
        co_return;
    }
    common::Status status = common::Ok();
    // A request function that throws, before or after a suspension, must not take the I/O
    // loop down with it.
    try {
        status = co_await c.routes_->Walk(c);
    } catch (const std::exception& e) {
        status = common::MakeError(e.what());
    } catch (...) {
        status = common::MakeError("Internal Server Error");
    }
    // A successful walk leaves the reply as the routes built it. The error handler runs only for a
    // failed one, and its success ends the request too.
    if (status.ok() || handleGuarded(c, status.error()).ok()) co_return;
    c.SetStatus(500);
    // Whatever body is already there is kept; only the status is forced to 500.
    if (c.ResponseBody().empty()) c.SetBody(kTextPlainUtf8, "Internal Server Error");
}

}  // namespace httpserver
