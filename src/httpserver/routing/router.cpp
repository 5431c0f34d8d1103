/*
 * Keeps the routes entered at start-up and walks a request through those that match. Each route is
 * stored once and listed by pointer under its methods, so list order decides which route answers
 * first. The walk's place lives in the Context, not in the table: Walk resets it, and Resume
 * advances it and runs the next match's first request function. When the list runs out, the other
 * methods' lists decide between 405 and 404.
 */
#include "httpserver/routing/router.h"

#include <utility>

namespace httpserver {

namespace {

// Capitals need no case here, because the pattern was lowered before it is split.
bool isParamNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits a pattern around its parameter: a ":" that starts a segment.
void splitParameter(Route& r) {
    const std::string& p = r.pattern;
    for (std::size_t i = 1; i < p.size(); ++i) {
        if (p[i] != ':' || p[i - 1] != '/') continue;
        std::size_t end = i + 1;
        while (end < p.size() && isParamNameChar(p[end])) ++end;
        // A ":" with no name behind it stays constant text, and the search goes on.
        if (end == i + 1) continue;
        // "/files/:id/info" splits at i = 7 into "/files/", "id" and "/info".
        r.before = p.substr(0, i);
        r.param = p.substr(i + 1, end - i - 1);
        r.after = p.substr(end);
        return;
    }
}

}  // namespace

bool MatchRoute(const Route& r,
                std::string_view path,
                std::size_t& param_pos,
                std::size_t& param_len) {
    // Compared as text, not by segment: "/api" also matches "/apiary".
    if (r.prefix) return r.pattern == "/" || path.starts_with(r.pattern);
    if (r.param.empty()) return path == r.pattern;
    if (!path.starts_with(r.before)) return false;
    std::string_view rest = path.substr(r.before.size());
    // The value is a non-empty run up to the first occurrence of the text behind it.
    std::size_t end = r.after.empty() ? rest.size() : rest.find(r.after, 1);
    // Searching from 1 keeps the value non-empty; end is 0 only when nothing follows the constant
    // text.
    if (end == std::string_view::npos || end == 0) return false;
    // For "/files/:id/info", the path "/files/1/2/info" yields "1/2" and is refused here.
    if (rest.substr(0, end).find('/') != std::string_view::npos) return false;
    if (rest.substr(end) != r.after) return false;
    // Written only on a parameter match, so callers set both to 0 first. "/files/42/info" gives
    // position 7, length 2.
    param_pos = r.before.size();
    param_len = end;
    return true;
}

void AppendHtmlEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            default:
                out += c;
        }
    }
}

const Route& RouteTable::store(std::string_view path, bool prefix, std::vector<RequestFn> chain) {
    Route& r = routes_.emplace_back();
    r.prefix = prefix;
    // "/api/users/" and "/api/users" serve the same paths, so they are named alike.
    std::string_view name = path;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    r.entered = name.empty() ? "/" : name;
    MatchingForm(path.empty() ? "/" : path, r.pattern);
    // Needs the pattern set above; in a prefix route a ":" stays literal.
    if (!prefix) splitParameter(r);
    r.chain = std::move(chain);
    return r;
}

void RouteTable::AddPrefix(std::string_view path, std::vector<RequestFn> chain) {
    if (chain.empty()) return;
    // Counted before the chain is moved away.
    handler_count_ += chain.size();
    const Route& r = store(path, true, std::move(chain));
    for (auto& list : by_method_) list.push_back(&r);
}

void RouteTable::Add(Method method, std::string_view path, std::vector<RequestFn> chain) {
    if (chain.empty()) return;
    const Route& r = store(path, false, std::move(chain));
    // Both lists share one Route, so a GET chain of two functions adds four to the count.
    if (method == Method::kGet) {
        by_method_[static_cast<std::size_t>(Method::kHead)].push_back(&r);
        handler_count_ += r.chain.size();
    }
    by_method_[static_cast<std::size_t>(method)].push_back(&r);
    handler_count_ += r.chain.size();
}

asio::awaitable<common::Status> RouteTable::Walk(Context& c) const {
    c.route_ = nullptr;
    c.next_route_ = 0;
    return Resume(c);
}

asio::awaitable<common::Status> RouteTable::Resume(Context& c) const {
    // RunRequest answers a request with an unknown method before any route is walked.
    if (!c.method_) co_return common::MakeError("no route for an unknown method");
    const auto method = static_cast<std::size_t>(*c.method_);
    const auto& list = by_method_[method];
    while (c.next_route_ < list.size()) {
        // Advanced before the chain runs, so a Resume from inside it starts behind this route
        // instead of entering it again.
        const Route& r = *list[c.next_route_++];
        std::size_t pos = 0, len = 0;
        if (!MatchRoute(r, c.matching_path_, pos, len)) continue;
        c.route_ = &r;
        c.chain_pos_ = 0;
        if (!r.param.empty()) {
            // Lowering and trimming move nothing ahead of the trailing slashes, so the
            // positions found in the matching path hold in the raw path too.
            c.param_name_ = r.param;
            // Cut from the raw path, so the value keeps the letter case the client sent.
            c.param_value_ = c.raw_path_.substr(pos, len);
        }
        // A chain is never empty here, since both ways of entering a route turn empty ones away.
        co_return co_await r.chain.front()(c);
    }
    c.route_ = nullptr;
    co_return noRoute(c, method);
}

std::string_view RouteTable::PatternFor(Method method, std::string_view path) const {
    for (const Route* r : by_method_[static_cast<std::size_t>(method)]) {
        std::size_t pos = 0, len = 0;
        // Prefix routes name no endpoint, so they are passed over.
        if (!r->prefix && MatchRoute(*r, path, pos, len)) return r->entered;
    }
    return {};
}

common::Status RouteTable::noRoute(Context& c, std::size_t method) const {
    std::string allow;
    for (std::size_t m = 0; m < kMethodCount; ++m) {
        if (m == method) continue;
        for (const Route* r : by_method_[m]) {
            std::size_t pos = 0, len = 0;
            // Prefix routes stand in every method's list; counting them would turn unknown paths
            // into 405.
            if (r->prefix || !MatchRoute(*r, c.matching_path_, pos, len)) continue;
            allow.append(allow.empty() ? "" : ", ").append(kMethodNames[m]);
            break;
        }
    }
    if (!allow.empty()) {
        c.SetHeader("Allow", allow);
        return common::MakeError(common::ErrorCode::kMethodNotAllowed, "Method Not Allowed");
    }
    std::string text = "Cannot ";
    text.append(c.Method()).push_back(' ');
    // The path is the client's own text and returns in the error message, hence the escaping.
    AppendHtmlEscaped(text, c.raw_path_);
    return common::NotFound(std::move(text));
}

}  // namespace httpserver
