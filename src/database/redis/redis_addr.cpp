/*
 * Takes Redis addresses apart and sorts hosts into internal and external. Splitting works on text
 * alone: neither host nor port is looked up or checked for meaning. EndpointKind tries the host as
 * IPv4, then as IPv6, and treats it as a name only when both parses fail.
 */
#include "database/redis/redis_addr.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "common/ascii.h"

namespace database {

namespace {

bool internalV4(const std::uint8_t* a) {
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
           a[0] == 127 || (a[0] == 169 && a[1] == 254);
}

bool internalV6(const std::uint8_t* a) {
    static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                   0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, kMappedPrefix.data(), kMappedPrefix.size()) == 0) return internalV4(a + 12);
    static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a, kLoopback.data(), kLoopback.size()) == 0 ||  // ::1
           (a[0] & 0xfe) == 0xfc ||                                    // fc00::/7, unique local
           (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);                    // fe80::/10, link-local
}

bool endsWithFolded(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           common::EqualsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

bool internalName(std::string_view host) {
    // A name without a dot, such as "redis", can only be resolved locally or through a search
    // domain. An empty host lands here too and counts as internal.
    if (host.find('.') == std::string_view::npos) return true;
    for (std::string_view suffix :
         {"localhost", ".local", ".internal", ".corp", ".lan", ".intranet", ".private"}) {
        if (endsWithFolded(host, suffix)) return true;
    }
    return false;
}

}  // namespace

// The last colon separates the port, so "[::1]:6379" gives "::1" and "6379". Without brackets,
// "::1:6379" leaves the host "::1", which still holds a colon and is refused, as nobody could tell
// where the address ends. ":6379" is accepted with an empty host.
common::Result<HostPort> SplitHostPort(std::string_view addr) {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
        return common::MakeError("address " + std::string(addr) + ": missing port in address");
    }
    std::string_view host = addr.substr(0, colon);
    std::string_view port = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return common::MakeError("address " + std::string(addr) + ": too many colons in address");
    }
    if (port.empty()) return common::MakeError("address " + std::string(addr) + ": missing port");
    return HostPort{std::string(host), std::string(port)};
}

std::vector<std::string> SplitAddrList(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        std::string_view entry = list.substr(0, comma);
        // Each pass removes one entry with its comma: "a:1, b:2" yields "a:1" and leaves " b:2".
        // Without a comma the whole rest goes, which ends the loop.
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        std::size_t first = entry.find_first_not_of(" \t");
        // Nothing but blanks between two commas; `last` below relies on there being at least one
        // other character.
        if (first == std::string_view::npos) continue;
        std::size_t last = entry.find_last_not_of(" \t");
        out.emplace_back(entry.substr(first, last - first + 1));
    }
    return out;
}

std::string_view EndpointKind(std::string_view host) {
    // A zone ("fe80::1%eth0") names the interface, not the address.
    std::string bare(host.substr(0, host.find('%')));
    // Large enough for either family; an IPv4 parse fills only the first four bytes.
    std::array<std::uint8_t, 16> bytes{};
    if (inet_pton(AF_INET, bare.c_str(), bytes.data()) == 1) {
        return internalV4(bytes.data()) ? "internal-ip" : "external-ip";
    }
    if (inet_pton(AF_INET6, bare.c_str(), bytes.data()) == 1) {
        return internalV6(bytes.data()) ? "internal-ip" : "external-ip";
    }
    return internalName(host) ? "internal-fqdn" : "external-fqdn";
}

}  // namespace database
