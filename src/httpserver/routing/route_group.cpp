/*
 * Registers routes under a common path prefix. Each call joins the group's prefix with the given
 * path and hands the chain to the route table; nested groups point to that same table. A group
 * stores no routes itself, so the table must outlive it.
 */
#include "httpserver/routing/route_group.h"

#include "httpserver/routing/router.h"

namespace httpserver {

// Leaves one slash at the seam: "/api/" and "users" give "/api/users". An empty path gives the
// prefix without trailing slashes, so "/" with "" becomes an empty string.
std::string JoinPath(std::string_view prefix, std::string_view path) {
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    std::string joined(prefix);
    if (path.empty()) return joined;
    if (!path.starts_with('/')) joined.push_back('/');
    joined.append(path);
    return joined;
}

void RouteGroup::Use(std::vector<RequestFn> chain) { table_->AddPrefix(prefix_, std::move(chain)); }

void RouteGroup::Use(std::string_view path, std::vector<RequestFn> chain) {
    table_->AddPrefix(JoinPath(prefix_, path), std::move(chain));
}

void RouteGroup::Get(std::string_view path, std::vector<RequestFn> chain) {
    Add(Method::kGet, path, std::move(chain));
}

void RouteGroup::Post(std::string_view path, std::vector<RequestFn> chain) {
    Add(Method::kPost, path, std::move(chain));
}

void RouteGroup::Put(std::string_view path, std::vector<RequestFn> chain) {
    Add(Method::kPut, path, std::move(chain));
}

void RouteGroup::Delete(std::string_view path, std::vector<RequestFn> chain) {
    Add(Method::kDelete, path, std::move(chain));
}

void RouteGroup::Patch(std::string_view path, std::vector<RequestFn> chain) {
    Add(Method::kPatch, path, std::move(chain));
}

void RouteGroup::Add(Method method, std::string_view path, std::vector<RequestFn> chain) {
    table_->Add(method, JoinPath(prefix_, path), std::move(chain));
}

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<RequestFn> chain) {
    RouteGroup group(*table_, JoinPath(prefix_, prefix));
    // The group's chain reaches the table before any route the caller adds through the returned
    // group.
    if (!chain.empty()) group.Use(std::move(chain));
    return group;
}

}  // namespace httpserver
