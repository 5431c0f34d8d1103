/*
 * Runs two functions over tables of inputs: one splits an address into host and port, the other
 * names the kind of endpoint a host is. Every row is traced by its input, so a failure names the
 * row it came from. Rows carry nothing over to the next, so their order does not matter.
 */
#include "database/redis/redis_addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace database {
namespace {

TEST(RedisAddress, SplitsHostAndPort) {
    struct Case {
        std::string addr;
        bool ok;
        std::string host;
        std::string port;
    };
    // An IPv6 host needs brackets, which are stripped from the result: [::1]:6379 gives ::1, while
    // a bare ::1:6379 is refused. An empty host passes, an empty port does not.
    const std::vector<Case> cases = {
        {"localhost:6379", true, "localhost", "6379"},
        {"10.0.0.5:7000", true, "10.0.0.5", "7000"},
        {"[::1]:6379", true, "::1", "6379"},
        {":6379", true, "", "6379"},
        {"localhost", false, "", ""},
        {"localhost:", false, "", ""},
        {"::1:6379", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        auto got = SplitHostPort(c.addr);
        ASSERT_EQ(got.ok(), c.ok);
        if (!c.ok) {
            // The message has to quote the address as given. A failed split has no host or port to
            // read, hence the skip.
            EXPECT_NE(got.error().message.find(c.addr), std::string::npos);
            continue;
        }
        EXPECT_EQ(got->host, c.host);
        EXPECT_EQ(got->port, c.port);
    }
}

TEST(RedisAddress, DescribesTheEndpointForMaintenanceNotifications) {
    struct Case {
        std::string host;
        std::string kind;
    };
    // Rows sit on both sides of the private ranges: 172.16 and 172.31 are in, 172.15 and 172.32
    // out. A mapped IPv6 address counts as the IPv4 one inside it. Names go by their whole last
    // label in either case, so r1.mylan and corp.example.com stay external.
    const std::vector<Case> cases = {
        {"127.0.0.1", "internal-ip"},
        {"127.10.0.3", "internal-ip"},
        {"10.1.2.3", "internal-ip"},
        {"172.16.0.1", "internal-ip"},
        {"172.31.255.255", "internal-ip"},
        {"172.32.0.1", "external-ip"},
        {"172.15.0.1", "external-ip"},
        {"192.168.1.1", "internal-ip"},
        {"192.169.1.1", "external-ip"},
        {"169.254.10.1", "internal-ip"},
        {"8.8.8.8", "external-ip"},
        {"::1", "internal-ip"},
        {"fd12:3456::1", "internal-ip"},
        {"fe80::1", "internal-ip"},
        {"fe80::1%eth0", "internal-ip"},
        {"::ffff:10.0.0.1", "internal-ip"},
        {"::ffff:8.8.8.8", "external-ip"},
        {"2001:db8::1", "external-ip"},
        {"localhost", "internal-fqdn"},
        {"redis", "internal-fqdn"},
        {"cache.LOCAL", "internal-fqdn"},
        {"db.svc.internal", "internal-fqdn"},
        {"r1.corp", "internal-fqdn"},
        {"r1.lan", "internal-fqdn"},
        {"r1.intranet", "internal-fqdn"},
        {"r1.Private", "internal-fqdn"},
        {"my.localhost", "internal-fqdn"},
        {"redis.example.com", "external-fqdn"},
        {"corp.example.com", "external-fqdn"},
        {"r1.xlan.com", "external-fqdn"},
        {"r1.mylan", "external-fqdn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(EndpointKind(c.host), c.kind);
    }
}

}  // namespace
}  // namespace database
