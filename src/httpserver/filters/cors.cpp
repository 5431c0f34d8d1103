#include "httpserver/filters/cors.h"

#include <memory>

#include "common/ascii.h"

namespace httpserver {

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = common::LowerAscii(c);
    return out;
}

common::Status answerPreflight(Context& c, bool allowed, const std::string& origin) {
    c.AddVary("Access-Control-Request-Method");
    c.AddVary("Access-Control-Request-Headers");
    c.AddVary("Origin");
    if (allowed) c.SetHeader("Access-Control-Allow-Origin", origin);
    c.SetHeader("Access-Control-Allow-Methods", kCorsAllowedMethods);
    c.SetHeader("Access-Control-Allow-Headers", kCorsAllowedHeaders);
    c.SetStatus(204);
    return common::Ok();
}

// The headers of an actual cross-origin request, set before the rest of the chain runs.
void markActual(Context& c, bool allowed, const std::string& origin) {
    c.AddVary("Origin");
    if (allowed) c.SetHeader("Access-Control-Allow-Origin", origin);
    // Echoed whether or not the origin is allowed: without Allow-Origin the browser ignores it.
    std::string_view requested = c.Header("Access-Control-Request-Headers");
    if (!requested.empty()) c.SetHeader("Access-Control-Allow-Headers", requested);
}

}  // namespace

std::string NormalizeOrigin(std::string_view origin) {
    std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos) return lowered(origin);
    std::string_view rest = origin.substr(sep + 3);
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    return lowered(origin.substr(0, sep)) + "://" + lowered(host);
}

RequestFn NewCORS(std::string_view allowed_origin) {
    auto origin = std::make_shared<const std::string>(NormalizeOrigin(allowed_origin));
    return [origin](Context& c) -> asio::awaitable<common::Status> {
        std::string_view sent = c.Header("Origin");
        bool preflight = c.Method() == "OPTIONS";
        if (sent.empty() || (preflight && c.Header("Access-Control-Request-Method").empty())) {
            c.AddVary("Origin");
            co_return co_await c.Next();
        }
        // The stored origin is lower case already, so comparing without case is comparing the
        // lower-cased Origin; what is echoed is that lower-case form.
        bool allowed = common::EqualsIgnoreCase(sent, *origin);
        if (preflight) co_return answerPreflight(c, allowed, *origin);
        markActual(c, allowed, *origin);
        co_return co_await c.Next();
    };
}

}  // namespace httpserver
