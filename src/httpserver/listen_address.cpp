/*
 * Splits a host:port text into a host and a range-checked port, and builds the API's IPv4 endpoint
 * on top of that. ParseApiEndpoint leaves the split and the port check to ParseListenAddress, then
 * folds a failure of either step into one message that quotes the input.
 */
#include "httpserver/listen_address.h"

#include <asio/ip/address_v4.hpp>
#include <charconv>
#include <string>

namespace httpserver {

common::Result<ListenAddress> ParseListenAddress(std::string_view text, bool any_port) {
    // The last colon splits: "[::1]:80" gives "[::1]" and "80", while "::1:80" gives the host
    // "::1", refused below for lacking brackets.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return common::MakeError("not host:port");
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
        if (host.empty()) return common::MakeError("not host:port");
    } else if (host.find(':') != std::string_view::npos) {
        return common::MakeError("an IPv6 host must be in brackets");
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Overflow still consumes every digit, so "99999999999" passes here and gets the range error,
    // while "80x" stops at the x and fails.
    if (port.empty() || ec == std::errc::invalid_argument || end != port.data() + port.size()) {
        return common::MakeError("the port is not a number");
    }
    // On overflow value stays 0, which any_port would accept, so ec is tested as well.
    if (ec == std::errc::result_out_of_range || value < (any_port ? 0U : 1U) || value > 65535) {
        return common::MakeError("the port is not between 1 and 65535");
    }
    return ListenAddress{host.empty() ? "0.0.0.0" : std::string(host),
                         static_cast<std::uint16_t>(value)};
}

common::Result<asio::ip::tcp::endpoint> ParseApiEndpoint(std::string_view text) {
    common::Result<ListenAddress> a = ParseListenAddress(text, true);
    asio::error_code ec;
    asio::ip::address_v4 host;
    // A bracketed IPv6 host passes the first parser and fails here.
    if (a.ok()) host = asio::ip::make_address_v4(a->host, ec);
    if (!a.ok() || ec) {
        return common::MakeError("failed to listen: invalid address \"" + std::string(text) + "\"");
    }
    return asio::ip::tcp::endpoint(host, a->port);
}

}  // namespace httpserver
