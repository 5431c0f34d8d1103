#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace database {

struct HostPort {
    std::string host;  // without the brackets of an IPv6 literal
    std::string port;
};

// Splits "host:port" or "[v6]:port"; the port must be present.
common::Result<HostPort> SplitHostPort(std::string_view addr);

// The entries of "a:1, b:2,c:3": split at the commas, blanks around each dropped, empty ones
// skipped.
std::vector<std::string> SplitAddrList(std::string_view list);

// How the server's endpoint is described to it when asking for maintenance notifications:
// "internal-ip", "external-ip", "internal-fqdn" or "external-fqdn".
std::string_view EndpointKind(std::string_view host);

}  // namespace database
