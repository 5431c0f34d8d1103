#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/services.h"

namespace testsupport {

// Runs redis-cli against 127.0.0.1:port (with `password` when not empty); its standard output,
// one line per element of the reply.
std::string RedisCli(std::uint16_t port,
                     const std::vector<std::string>& args,
                     const std::string& password = "");

// A primary, its replica and one Sentinel that watches them under the name kName, all of one
// test's own on free loopback ports, without persistence. The Sentinel takes a single vote, so
// it may fail over on its own. Check up() before use.
class PrivateSentinels final {
public:
    static constexpr const char* kName = "quarn";

    // sentinel_password: the Sentinel's own password; empty: none.
    explicit PrivateSentinels(std::string sentinel_password = "");
    PrivateSentinels(const PrivateSentinels&) = delete;
    PrivateSentinels& operator=(const PrivateSentinels&) = delete;

    bool up() const { return ready_; }
    // Node 0 is the first primary, node 1 its replica.
    std::uint16_t NodePort(int node) const { return nodes_[node] ? nodes_[node]->port() : 0; }
    pid_t NodePid(int node) const { return nodes_[node] ? nodes_[node]->pid() : 0; }
    std::string SentinelAddr() const;
    // Asks the Sentinel for the node it names as the primary: -1 when it names neither.
    int NamedPrimary() const;
    // SENTINEL failover, then waits until the Sentinel names the other node and that node says
    // it is a primary; false if that did not happen within seconds.
    bool Failover();

private:
    bool start();

    std::string sentinel_password_;
    std::unique_ptr<PrivateService> nodes_[2];
    std::unique_ptr<PrivateService> sentinel_;
    bool ready_ = false;
};

}  // namespace testsupport
