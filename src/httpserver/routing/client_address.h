#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "httpserver/protocol/request.h"

namespace httpserver {

// The proxies whose X-Forwarded-For is believed, as addresses and CIDR blocks. Behind them the
// connecting peer is the proxy, so per-client decisions (attempt limits, the log's address) need
// the hop the proxies recorded; from anyone else the header is whatever the client chose to send.
class TrustedProxies final {
public:
    TrustedProxies() = default;

    // "10.0.0.0/8, 127.0.0.1, ::1": commas and blanks separate; IPv4-mapped IPv6 addresses count
    // as their IPv4 form. Empty text trusts nobody. An entry that is not an address or block fails
    // the whole list, naming the entry, so that a typo cannot quietly trust nobody or everybody.
    static common::Result<TrustedProxies> Parse(std::string_view text);

    bool empty() const { return blocks_.empty(); }
    bool Trusts(std::string_view ip) const;

    // The client's address: the peer itself unless it is trusted; otherwise the rightmost hop
    // of X-Forwarded-For (all its header lines, in order) that is not a trusted proxy, the
    // leftmost hop when every one is, and the peer when the header is absent. A hop that is not
    // an address ends the walk at the hop to its right, since nothing left of it can be believed.
    std::string_view ClientAddress(std::string_view peer, const Request& request) const;

private:
    struct Block {
        std::array<std::uint8_t, 16> bytes{};
        bool v4 = false;
        unsigned prefix = 0;
    };
    static std::optional<Block> parseAddress(std::string_view text);
    bool contains(const Block& address) const;

    std::vector<Block> blocks_;
};

}  // namespace httpserver
