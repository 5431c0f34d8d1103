/*
 * Builds a small Redis replication group watched by a Sentinel, and observes and steers it through
 * redis-cli. The constructor starts primary, replica and Sentinel in that order, waiting for each
 * link before it goes on, and keeps the outcome for up(). NamedPrimary and Failover need a started
 * Sentinel, so they may be called only when up() is true.
 */
#include "support/private_sentinel.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/process.h"
#include "support/wait_until.h"

namespace testsupport {

using namespace std::chrono_literals;

std::string RedisCli(std::uint16_t port,
                     const std::vector<std::string>& args,
                     const std::string& password) {
    std::vector<std::string> argv{"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p",
                                  std::to_string(port)};
    if (!password.empty()) {
        argv.insert(argv.end(), {"-a", password, "--no-auth-warning"});
    }
    // The command goes last, because redis-cli takes everything after its first word as arguments
    // of the command.
    argv.insert(argv.end(), args.begin(), args.end());
    Process cli(argv, Env{});
    if (cli.Wait(10s) != 0) {
        // Fails the test even when the call is one try of a WaitUntil loop; the empty result then
        // matches none of the searched texts.
        ADD_FAILURE() << "redis-cli failed: " << cli.Stderr();
        return "";
    }
    return cli.Stdout();
}

PrivateSentinels::PrivateSentinels(std::string sentinel_password)
    : sentinel_password_(std::move(sentinel_password)) {
    ready_ = start();
}

bool PrivateSentinels::start() {
    nodes_[0] = std::make_unique<PrivateService>("redis", std::vector<std::string>{});
    // An early return leaves the later services null, which NodePort, NodePid and SentinelAddr
    // answer with 0 as the pid or port.
    if (!nodes_[0]->up()) return false;
    std::string primary = std::to_string(nodes_[0]->port());
    nodes_[1] =
        std::make_unique<PrivateService>("redis", std::vector<std::string>{"--replicaof", primary});
    if (!nodes_[1]->up()) return false;
    // The Sentinel learns of the replica from the primary's first INFO, so the replica must be
    // attached before the Sentinel starts; its next look would come ten seconds later.
    bool attached = WaitUntil(10s, 50ms, [&] {
        return RedisCli(NodePort(1), {"info", "replication"}).find("master_link_status:up") !=
               std::string::npos;
    });
    if (!attached) {
        ADD_FAILURE() << "the replica did not attach to its primary";
        return false;
    }
    std::vector<std::string> options{"--monitor", primary};
    if (!sentinel_password_.empty())
        options.insert(options.end(), {"--password", sentinel_password_});
    sentinel_ = std::make_unique<PrivateService>("sentinel", options);
    if (!sentinel_->up()) return false;
    // Only a replica whose own INFO the Sentinel has read, showing its link up, is one it
    // would promote.
    std::string replica = std::to_string(NodePort(1));
    bool knows = WaitUntil(10s, 50ms, [&] {
        std::string seen =
            RedisCli(sentinel_->port(), {"sentinel", "replicas", kName}, sentinel_password_);
        // The reply puts a field's name and its value on successive lines, hence the line feed
        // within the searched text.
        return seen.find(replica) != std::string::npos &&
               seen.find("master-link-status\nok\n") != std::string::npos;
    });
    if (!knows) ADD_FAILURE() << "the Sentinel did not find the replica";
    return knows;
}

std::string PrivateSentinels::SentinelAddr() const {
    return "127.0.0.1:" + std::to_string(sentinel_ ? sentinel_->port() : 0);
}

int PrivateSentinels::NamedPrimary() const {
    std::string named = RedisCli(sentinel_->port(), {"sentinel", "get-master-addr-by-name", kName},
                                 sentinel_password_);
    for (int node = 0; node < 2; ++node) {
        // The port stands on a line of its own, after the host's.
        std::string line = std::to_string(NodePort(node));
        line.insert(line.begin(), '\n');
        line.push_back('\n');
        if (named.find(line) != std::string::npos) {
            return node;
        }
    }
    return -1;
}

bool PrivateSentinels::Failover() {
    // Asked afresh on each call, so a second failover goes back the other way: from 1 gives to 0.
    int from = NamedPrimary();
    if (from < 0) return false;
    std::string said =
        RedisCli(sentinel_->port(), {"sentinel", "failover", kName}, sentinel_password_);
    // OK says only that the failover has begun; the wait below sees it through.
    if (said.find("OK") == std::string::npos) {
        ADD_FAILURE() << "SENTINEL failover: " << said;
        return false;
    }
    int to = 1 - from;
    return WaitUntil(15s, 50ms, [&] {
        // The node is asked for its role only once the Sentinel names it, and both must agree
        // before a test can rely on the new primary.
        return NamedPrimary() == to && RedisCli(NodePort(to), {"role"}).starts_with("master\n");
    });
}

}  // namespace testsupport
