#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "httpserver/protocol/method.h"
#include "httpserver/routing/context.h"

namespace httpserver {

class RouteTable;

// Enters routes under a path prefix. The app itself is the group with the empty prefix.
class RouteGroup {
public:
    explicit RouteGroup(RouteTable& table, std::string prefix = {})
        : table_(&table), prefix_(std::move(prefix)) {}

    // Prefix routes: they run for every method on every path that begins with theirs.
    void Use(std::vector<RequestFn> chain);  // on the group's own prefix, "/" for the app
    void Use(std::string_view path, std::vector<RequestFn> chain);
    template <class F>
    requires std::is_invocable_r_v<asio::awaitable<common::Status>, F&, Context&> void Use(F&& fn) {
        Use(std::vector<RequestFn>{RequestFn(std::forward<F>(fn))});
    }

    void Get(std::string_view path, std::vector<RequestFn> chain);  // HEAD too
    void Post(std::string_view path, std::vector<RequestFn> chain);
    void Put(std::string_view path, std::vector<RequestFn> chain);
    void Delete(std::string_view path, std::vector<RequestFn> chain);
    void Patch(std::string_view path, std::vector<RequestFn> chain);
    void Add(Method method, std::string_view path, std::vector<RequestFn> chain);

    // A nested group; given request functions, it enters them as a prefix route on its prefix.
    RouteGroup Group(std::string_view prefix, std::vector<RequestFn> chain = {});

    const std::string& prefix() const { return prefix_; }

protected:
    RouteTable* table_;
    std::string prefix_;
};

// The prefix without its trailing slashes, then the path with a leading "/"; an empty path
// gives the prefix alone.
std::string JoinPath(std::string_view prefix, std::string_view path);

}  // namespace httpserver
