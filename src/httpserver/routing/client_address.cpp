/*
 * Decides which address a request counts as coming from when it may have passed through proxies.
 * Parse turns a configured list into blocks of raw address bytes with a prefix length, and
 * parseAddress brings both configured entries and addresses seen at run time to that same form, so
 * contains can compare bytes. ClientAddress starts at the connecting peer and walks the forwarded
 * hops from right to left for as long as they are trusted.
 */
#include "httpserver/routing/client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <ranges>

#include "common/ascii.h"

namespace httpserver {
namespace {

bool isSeparator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// The pieces of a comma- or blank-separated list, right to left when `reverse`.
template <class Fn>
bool forEachItem(std::string_view list, bool reverse, Fn&& fn) {
    // Each round cuts one piece off the list. Empty pieces are skipped, so fn never sees one, and
    // a false from fn ends the walk and becomes the result.
    while (!list.empty()) {
        std::size_t cut;
        std::string_view item;
        if (reverse) {
            // For "a, b", end is 4 and cut is 3: the item is "b" and "a, " is left for the next
            // round.
            std::size_t end = list.size();
            while (end > 0 && isSeparator(list[end - 1])) --end;
            cut = end;
            while (cut > 0 && !isSeparator(list[cut - 1])) --cut;
            item = list.substr(cut, end - cut);
            list = list.substr(0, cut);
        } else {
            std::size_t start = 0;
            while (start < list.size() && isSeparator(list[start])) ++start;
            cut = start;
            while (cut < list.size() && !isSeparator(list[cut])) ++cut;
            item = list.substr(start, cut - start);
            list = list.substr(cut);
        }
        if (!item.empty() && !fn(item)) return false;
    }
    return true;
}

// The first 12 bytes of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<TrustedProxies::Block> TrustedProxies::parseAddress(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise, hence the copy; longer
    // text is refused first.
    char buffer[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof buffer) return std::nullopt;
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    Block b;
    if (inet_pton(AF_INET, buffer, b.bytes.data()) == 1) {
        b.v4 = true;
        b.prefix = 32;
        return b;
    }
    if (inet_pton(AF_INET6, buffer, b.bytes.data()) != 1) return std::nullopt;
    b.prefix = 128;
    if (std::memcmp(b.bytes.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
        std::memmove(b.bytes.data(), b.bytes.data() + 12, 4);
        std::memset(b.bytes.data() + 4, 0, 12);
        b.v4 = true;
        b.prefix = 32;
    }
    return b;
}

common::Result<TrustedProxies> TrustedProxies::Parse(std::string_view text) {
    TrustedProxies proxies;
    std::string bad;
    forEachItem(text, false, [&](std::string_view item) {
        std::string_view address = item, length;
        if (std::size_t slash = item.find('/'); slash != std::string_view::npos) {
            address = item.substr(0, slash);
            length = item.substr(slash + 1);
        }
        std::optional<Block> block = parseAddress(address);
        if (block && !length.empty()) {
            unsigned prefix = 0;
            auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), prefix);
            if (ec != std::errc() || end != length.data() + length.size() ||
                prefix > block->prefix) {
                block.reset();
            } else {
                block->prefix = prefix;
            }
        } else if (item.find('/') != std::string_view::npos) {
            block.reset();
        }
        if (!block) {
            bad = std::string(item);
            return false;
        }
        proxies.blocks_.push_back(*block);
        return true;
    });
    if (!bad.empty()) return common::MakeError("not an address or CIDR block: " + bad);
    return proxies;
}

bool TrustedProxies::contains(const Block& address) const {
    for (const Block& block : blocks_) {
        if (block.v4 != address.v4) continue;
        unsigned whole = block.prefix / 8, rest = block.prefix % 8;
        if (std::memcmp(block.bytes.data(), address.bytes.data(), whole) != 0) continue;
        if (rest != 0) {
            auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
            if ((block.bytes[whole] & mask) != (address.bytes[whole] & mask)) continue;
        }
        return true;
    }
    return false;
}

bool TrustedProxies::Trusts(std::string_view ip) const {
    if (blocks_.empty()) return false;
    std::optional<Block> address = parseAddress(ip);
    return address && contains(*address);
}

std::string_view TrustedProxies::ClientAddress(std::string_view peer,
                                               const Request& request) const {
    if (!Trusts(peer)) return peer;
    std::string_view client = peer;
    // Each proxy appends its peer, so the last header line holds the nearest hops.
    for (const Header& line : std::ranges::reverse_view(request.headers)) {
        if (!common::EqualsIgnoreCase(line.name, "x-forwarded-for")) continue;
        bool walk_on = forEachItem(line.value, true, [&](std::string_view hop) {
            std::optional<Block> address = parseAddress(hop);
            if (!address) return false;
            client = hop;
            return contains(*address);
        });
        if (!walk_on || !Trusts(client)) break;
    }
    // This is a view into either peer or a request header, and lives no longer than they do.
    return client;
}

}  // namespace httpserver
