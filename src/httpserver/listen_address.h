#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace httpserver {

// host:port split and checked: a port of 1 to 65535 (0 too when `any_port`, for the system to
// pick), a host that may be empty (every IPv4 interface) or a bracketed IPv6 address.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};
common::Result<ListenAddress> ParseListenAddress(std::string_view text, bool any_port = false);

// The API's port listens on IPv4 literals only, port 0 allowed for the system to pick. The
// error reads "failed to listen: invalid address "<text>"".
common::Result<asio::ip::tcp::endpoint> ParseApiEndpoint(std::string_view text);

}  // namespace httpserver
