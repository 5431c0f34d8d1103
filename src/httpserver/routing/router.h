#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "httpserver/protocol/method.h"
#include "httpserver/routing/context.h"

namespace httpserver {

// A path pattern in matching form with its chain of request functions. A pattern holds at
// most one parameter, ":name", standing for part of one segment.
struct Route {
    bool prefix = false;  // matches every path that begins with the pattern, any method
    std::string pattern;  // in matching form
    std::string entered;  // as the route was entered, trailing slashes cut, for naming it
    std::string before;   // constant text ahead of the parameter
    std::string param;    // parameter name, empty when there is none
    std::string after;    // constant text behind the parameter
    std::vector<RequestFn> chain;
};

// The routes of every method in the order they were entered. Read-only once serving starts.
class RouteTable final {
public:
    // An empty chain enters nothing.
    void AddPrefix(std::string_view path, std::vector<RequestFn> chain);
    // A GET route brings its HEAD twin, entered just before it, so HEAD answers what GET would.
    void Add(Method method, std::string_view path, std::vector<RequestFn> chain);

    // Request functions entered, each counted once per method list it went into.
    std::size_t HandlerCount() const { return handler_count_; }

    // Starts the walk at the first route of the request's method.
    asio::awaitable<common::Status> Walk(Context& c) const;
    // Runs the first matching route after the one the walk stands on; when none is left, the
    // error is 405 with Allow if another method has a route for the path, else 404.
    asio::awaitable<common::Status> Resume(Context& c) const;
    // The pattern, as entered, of the first route of `method` that matches `path` (in matching
    // form); empty when none does.
    std::string_view PatternFor(Method method, std::string_view path) const;

private:
    const Route& store(std::string_view path, bool prefix, std::vector<RequestFn> chain);
    common::Status noRoute(Context& c, std::size_t method) const;

    std::deque<Route> routes_;  // a deque keeps addresses stable as routes are added
    std::array<std::vector<const Route*>, kMethodCount> by_method_;
    std::size_t handler_count_ = 0;
};

// Whether route r matches a path in matching form; for a parameter, where its value lies.
bool MatchRoute(const Route& r,
                std::string_view path,
                std::size_t& param_pos,
                std::size_t& param_len);

// The HTML escapes of a text shown back to a client: & ' < > ".
void AppendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace httpserver
