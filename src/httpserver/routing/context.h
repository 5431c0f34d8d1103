#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "httpserver/protocol/method.h"
#include "httpserver/protocol/request.h"

namespace httpserver {

class Context;
class RouteTable;
struct Route;

// A guard, a handler or a filter: it composes the reply or passes the request on
// (`co_return co_await c.Next();`). It may suspend; its loop serves other connections meanwhile.
using RequestFn = std::function<asio::awaitable<common::Status>(Context&)>;
// Writes the reply for an error that the route walk ended with.
using ErrorHandler = std::function<common::Status(Context&, const common::Error&)>;

inline constexpr std::string_view kTextPlainUtf8 = "text/plain; charset=utf-8";

// Who sent the request, as a guard established it; what follows the guard reads it from there.
struct Identity {
    std::uint64_t user_id = 0;
    std::string username;
    std::string role;
};

// The reply under construction.
struct Reply {
    int status = 200;
    std::string content_type;  // empty: none was set
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// One request and its reply, valid while the request is handled. The server lends one to a
// connection for each request and reuses it, so its buffers are not allocated again each time.
class Context final {
public:
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Starts a new request; everything of the previous one is forgotten.
    void Begin(const Request& request,
               std::string_view peer_ip,
               const RouteTable* routes,
               const ErrorHandler* on_error);

    std::string_view Method() const { return request_->method; }  // as received
    std::optional<httpserver::Method> KnownMethod() const { return method_; }
    std::string_view Path() const { return raw_path_; }  // undecoded, no query
    std::string_view MatchingPath() const { return matching_path_; }
    std::string_view Header(std::string_view name) const { return request_->Find(name); }
    std::string_view Param(std::string_view name) const;
    std::string_view Body() const { return request_->body; }
    std::string_view Ip() const { return peer_ip_; }
    const Request& request() const { return *request_; }
    // The pattern, as entered ("/api/users/:id"), of the method route whose chain the walk
    // stands on. A request answered by a prefix route (a guard that refused, a preflight) is
    // named after the route that would have served it, a preflight after that of the method it
    // asks about; empty when no route of the method matches the path.
    std::string_view RoutePattern() const;

    // Runs the next request function of the route, or walks on to the following routes.
    asio::awaitable<common::Status> Next();
    // Answers an error the way the app does: the filter that logs requests writes the error
    // reply itself this way, so that the reply exists before its line is written.
    common::Status HandleError(const common::Error& error);

    void SetStatus(int status) { reply_.status = status; }
    int StatusCode() const { return reply_.status; }
    // Date, Content-Length, Connection and Transfer-Encoding belong to the server and are
    // ignored here, as is any value that could break the header block (CR, LF, NUL).
    void SetHeader(std::string_view name, std::string_view value);
    void AddHeader(std::string_view name, std::string_view value);
    // Appends a token to Vary unless it is listed there already.
    void AddVary(std::string_view token);
    std::string_view ResponseHeader(std::string_view name) const;
    void SetContentType(std::string_view type) { reply_.content_type = type; }
    void SetBody(std::string_view content_type, std::string_view body);
    std::string& ResponseBody() { return reply_.body; }
    // Sets the status; an empty body becomes the reason phrase (never sent for 204 or 304).
    void SendStatus(int status);
    const Reply& reply() const { return reply_; }

    void SetIdentity(Identity identity) { identity_ = std::move(identity); }
    // nullptr until a guard has set it for this request.
    const Identity* identity() const { return identity_ ? &*identity_ : nullptr; }

private:
    friend class RouteTable;
    friend asio::awaitable<void> RunRequest(Context& c);

    const Request* request_ = nullptr;
    std::optional<httpserver::Method> method_;
    std::string_view raw_path_;
    std::string matching_path_;
    std::string_view peer_ip_;
    const RouteTable* routes_ = nullptr;
    const ErrorHandler* on_error_ = nullptr;

    // Where the route walk stands.
    const Route* route_ = nullptr;
    std::size_t chain_pos_ = 0;
    std::size_t next_route_ = 0;
    std::string_view param_name_;
    std::string_view param_value_;

    std::optional<Identity> identity_;
    Reply reply_;
};

// The raw path of a request target: the path exactly as sent, up to the first "?" or "#".
std::string_view RawPath(std::string_view target);
// The form that routing compares: ASCII letters lowered, trailing slashes dropped.
void MatchingForm(std::string_view path, std::string& out);

// The status that answers an error of this code; 500 for kInternal.
int ErrorStatus(common::ErrorCode code);

// The plain-text error reply: the status for the error's code, and its text.
common::Status WriteErrorReply(Context& c, const common::Error& error);

// Runs one request through the method check, the route walk and the error handler; the reply
// is left in the context. Never throws, not even after a suspension.
asio::awaitable<void> RunRequest(Context& c);

}  // namespace httpserver
