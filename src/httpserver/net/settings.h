#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "httpserver/body/multipart.h"
#include "httpserver/net/observer.h"
#include "httpserver/protocol/request_parser.h"
#include "httpserver/routing/context.h"

namespace httpserver {

// Checks a complete multipart body before any request function sees it; false refuses it.
using BodyCheck = std::function<bool(std::string_view content_type_header, std::string_view body)>;

struct Settings {
    ParseLimits limits;                    // 4096-byte heads, 4 MiB bodies
    std::size_t max_connections = 262144;  // beyond it a new connection gets 503 and is closed
    unsigned io_threads = 0;  // event loops, one thread each; 0: one per usable processor
    // A request whose head or body receives nothing for read_timeout, or a reply of which the
    // peer takes nothing for write_timeout, closes its connection; zero: no limit.
    std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
    // A connection with no request under way that receives nothing for idle_timeout closes;
    // zero: idle connections are kept however long they wait.
    std::chrono::milliseconds idle_timeout{0};
    bool keep_alive = true;  // false: every reply closes its connection
    // How long a graceful stop waits for the requests under way before it cuts them off.
    std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(15)};
    ErrorHandler error_handler = WriteErrorReply;
    BodyCheck body_check = MultipartBodyParses;  // empty: every body is accepted
    ServeObserver* observer = nullptr;           // outlives the server when set
};

}  // namespace httpserver
