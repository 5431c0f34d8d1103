/*
 * Checks which addresses a TrustedProxies list covers and which address it names as the client of
 * a request. Parse turns a text list into the set or into an error, Trusts tests one address
 * against it, and ClientAddress applies the same test first to the peer and then to the
 * X-Forwarded-For hops.
 */
#include "httpserver/routing/client_address.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

using httpserver::Header;
using httpserver::Request;
using httpserver::TrustedProxies;

TEST(TrustedProxies, ParsesAddressesAndBlocks) {
    // Commas and blanks both separate entries, alone or mixed, and those at the ends are ignored.
    // An entry without a prefix length covers a single address.
    auto proxies = TrustedProxies::Parse(" 10.0.0.0/8, 192.168.1.7 2001:db8::/32,::1 ");
    ASSERT_TRUE(proxies.ok()) << proxies.error().message;
    struct Case {
        const char* ip;
        bool trusted;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"10.0.0.1", true},
             {"10.255.255.255", true},
             {"11.0.0.1", false},
             {"192.168.1.7", true},
             {"192.168.1.8", false},
             {"::ffff:10.1.2.3", true},  // the mapped form of a trusted IPv4 address
             {"2001:db8:ffff::1", true},
             {"2001:db9::1", false},
             {"::1", true},
             {"::2", false},
             {"", false},
             {"10.0.0.1:80", false},
             {"not-an-address", false},
         }) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(proxies->Trusts(c.ip), c.trusted);
    }
}

TEST(TrustedProxies, PrefixesThatAreNotByteAligned) {
    // The /0 block covers any IPv4 address, so this list shows only that both entries parse and
    // match. The edges of /12 are tested on the narrow list.
    auto proxies = TrustedProxies::Parse("172.16.0.0/12,0.0.0.0/0");
    ASSERT_TRUE(proxies.ok());
    EXPECT_TRUE(proxies->Trusts("172.31.255.1"));
    auto narrow = TrustedProxies::Parse("172.16.0.0/12");
    ASSERT_TRUE(narrow.ok());
    EXPECT_TRUE(narrow->Trusts("172.31.255.1"));
    // Twelve bits are the first byte and the upper half of the second. 16 to 31 share the upper
    // half 0001, whereas 32 begins with 0010 and 15 with 0000.
    EXPECT_FALSE(narrow->Trusts("172.32.0.1"));
    EXPECT_FALSE(narrow->Trusts("172.15.255.255"));
    EXPECT_FALSE(narrow->Trusts("::ffff:172.32.0.1"));
}

TEST(TrustedProxies, RefusesAListWithAnyBadEntry) {
    for (const char* text : {"10.0.0.0/33", "10.0.0.1,bogus", "::1/129", "10.0.0.0/", "/8",
                             "10.0.0.0/8x", "10.0.0.0/-1", "10.0.0.0/8/8", "localhost"}) {
        SCOPED_TRACE(text);
        auto proxies = TrustedProxies::Parse(text);
        ASSERT_FALSE(proxies.ok());
        EXPECT_NE(proxies.error().message.find("not an address"), std::string::npos);
    }
    // A blank list is no error but an empty set.
    auto none = TrustedProxies::Parse(" ");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST(TrustedProxies, ClientAddressWalksForwardedHopsFromTheRight) {
    auto proxies = TrustedProxies::Parse("10.0.0.0/8");
    ASSERT_TRUE(proxies.ok());
    struct Case {
        const char* peer;
        std::vector<std::string> forwarded;  // one entry per header line
        const char* client;
    };
    const Case cases[] = {
        // An untrusted peer's header is ignored, however it is written.
        {"203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
        {"203.0.113.9", {}, "203.0.113.9"},
        {"10.0.0.2", {}, "10.0.0.2"},
        {"10.0.0.2", {"198.51.100.1"}, "198.51.100.1"},
        // The client put a false hop first; the proxy appended the real one.
        {"10.0.0.2", {"6.6.6.6, 198.51.100.1"}, "198.51.100.1"},
        {"10.0.0.2", {"6.6.6.6", "198.51.100.1"}, "198.51.100.1"},
        // Hops through further trusted proxies are skipped.
        {"10.0.0.2", {"198.51.100.1,10.0.0.3 , 10.0.0.4"}, "198.51.100.1"},
        {"10.0.0.2", {"198.51.100.1", "10.0.0.3"}, "198.51.100.1"},
        {"10.0.0.2", {"10.0.0.5, 10.0.0.3"}, "10.0.0.5"},
        // Garbage stops the walk at the last hop that could be read.
        {"10.0.0.2", {"198.51.100.1, junk, 10.0.0.3"}, "10.0.0.3"},
        {"10.0.0.2", {"junk"}, "10.0.0.2"},
        {"10.0.0.2", {"2001:db8::7"}, "2001:db8::7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " " + std::to_string(c.forwarded.size()));
        Request request;
        request.headers.push_back({"Host", "x"});
        for (const std::string& line : c.forwarded)
            request.headers.push_back({"X-Forwarded-For", line});
        EXPECT_EQ(proxies->ClientAddress(c.peer, request), c.client);
    }
    // Default-constructed, it trusts no peer, so the header has no say.
    TrustedProxies nobody;
    Request request;
    request.headers.push_back({"x-forwarded-for", "198.51.100.1"});
    EXPECT_EQ(nobody.ClientAddress("10.0.0.2", request), "10.0.0.2");
}

}  // namespace
