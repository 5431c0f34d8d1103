/*
 * Builds a primary, a replica and a Sentinel in an order where each step needs the one before, and
 * checks each through redis-cli. A failed step records a test failure and returns early with
 * sentinel_ still null, so up() stays false. Afterwards NamedPrimary maps the port that the
 * Sentinel reports to a node index, and Failover uses that index to choose the node it expects to
 * take over.
 */
#include "support/private_sentinel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "support/api_server.h"
#include "support/wait_until.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// Returns null after recording the failure. The message includes standard output because
// redis-server logs there by default.
std::unique_ptr<Process> StartNode(std::uint16_t port, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = RedisServerArgv(port);
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto node = std::make_unique<Process>(argv, Env{});
    if (!WaitForPort(port, 10s, node.get())) {
        ADD_FAILURE() << "redis-server did not start on " << port << ": " << node->Stdout()
                      << node->Stderr();
        return nullptr;
    }
    return node;
}

}  // namespace

std::string RedisCli(std::uint16_t port,
                     const std::vector<std::string>& args,
                     const std::string& password) {
    // The arguments go straight to the process without a shell, so each element stays one argument
    // and needs no quoting.
    std::vector<std::string> argv{"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p",
                                  std::to_string(port)};
    if (!password.empty()) {
        argv.insert(argv.end(), {"-a", password, "--no-auth-warning"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    Process cli(argv, Env{});
    // A failed run also fails the test, even inside a polling loop, so ask only servers that
    // already listen.
    if (cli.Wait(10s) != 0) {
        ADD_FAILURE() << "redis-cli failed: " << cli.Stderr();
        return "";
    }
    return cli.Stdout();
}

PrivateSentinels::PrivateSentinels(std::string sentinel_password)
    : dir_(std::filesystem::temp_directory_path() /
           ("quarn-private-sentinels-" + std::to_string(getpid()))),
      sentinel_password_(std::move(sentinel_password)) {
    // Clears what an earlier process with the same id may have left. The name holds nothing but
    // that id, so two of these cannot exist at once in a process.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    node_ports_[0] = FreePort();
    nodes_[0] = StartNode(node_ports_[0], {});
    if (!nodes_[0]) return;
    node_ports_[1] = FreePort();
    nodes_[1] =
        StartNode(node_ports_[1], {"--replicaof", "127.0.0.1", std::to_string(node_ports_[0])});
    if (!nodes_[1]) return;
    // The Sentinel learns of the replica from the primary's first INFO, so the replica must be
    // attached before the Sentinel starts; its next look would come ten seconds later.
    bool attached = WaitUntil(10s, 50ms, [&] {
        return RedisCli(node_ports_[1], {"info", "replication"}).find("master_link_status:up") !=
               std::string::npos;
    });
    if (!attached) {
        ADD_FAILURE() << "the replica did not attach to its primary";
        return;
    }
    sentinel_port_ = FreePort();
    std::filesystem::path conf = dir_ / "sentinel.conf";
    {
        // The stream lives only in this block, so the file is flushed and closed before the
        // Sentinel reads it.
        std::ofstream out(conf);
        // The 1 after the port is the quorum. The Sentinel rewrites this file as it learns about
        // its nodes, so the file must stay writable.
        out << "port " << sentinel_port_ << "\nbind 127.0.0.1\ndir " << dir_.string() << "\n"
            << "sentinel monitor " << kName << " 127.0.0.1 " << node_ports_[0] << " 1\n"
            << "sentinel down-after-milliseconds " << kName << " 1000\n"
            << "sentinel failover-timeout " << kName << " 10000\n";
        if (!sentinel_password_.empty()) out << "requirepass " << sentinel_password_ << "\n";
    }
    // Kept in a local until the last check has passed: an early return destroys the process, and
    // up() cannot turn true too soon.
    auto sentinel = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/redis-sentinel", conf.string()}, Env{});
    if (!WaitForPort(sentinel_port_, 10s, sentinel.get())) {
        ADD_FAILURE() << "redis-sentinel did not start: " << sentinel->Stdout()
                      << sentinel->Stderr();
        return;
    }
    // Only a replica whose own INFO the Sentinel has read, showing its link up, is one it
    // would promote.
    std::string replica = std::to_string(node_ports_[1]);
    bool knows = WaitUntil(10s, 50ms, [&] {
        std::string seen =
            RedisCli(sentinel_port_, {"sentinel", "replicas", kName}, sentinel_password_);
        // redis-cli prints a field's name and its value on successive lines, so the text spans
        // both and matches only a link that is ok.
        return seen.find(replica) != std::string::npos &&
               seen.find("master-link-status\nok\n") != std::string::npos;
    });
    if (!knows) {
        ADD_FAILURE() << "the Sentinel did not find the replica";
        return;
    }
    sentinel_ = std::move(sentinel);
}

PrivateSentinels::~PrivateSentinels() {
    // SIGKILL: nothing here is worth keeping.
    sentinel_.reset();
    // The nodes go after the Sentinel, which therefore does not see them vanish and start a
    // failover.
    for (auto& node : nodes_) node.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string PrivateSentinels::SentinelAddr() const {
    return "127.0.0.1:" + std::to_string(sentinel_port_);
}

int PrivateSentinels::NamedPrimary() const {
    // The reply is the host and then the port, each on its own line.
    std::string named = RedisCli(sentinel_port_, {"sentinel", "get-master-addr-by-name", kName},
                                 sentinel_password_);
    for (int node = 0; node < 2; ++node) {
        // The port stands on a line of its own, after the host's.
        std::string line = std::to_string(node_ports_[node]);
        // With a line feed on both sides only the whole number matches: 6379 is not found in a
        // line that reads 16379 or 63790.
        line.insert(line.begin(), '\n');
        line.push_back('\n');
        if (named.find(line) != std::string::npos) {
            return node;
        }
    }
    return -1;
}

bool PrivateSentinels::Failover() {
    int from = NamedPrimary();
    if (from < 0) return false;
    std::string said =
        RedisCli(sentinel_port_, {"sentinel", "failover", kName}, sentinel_password_);
    // An error reply arrives as ordinary text, so the answer itself has to be checked.
    if (said.find("OK") == std::string::npos) {
        ADD_FAILURE() << "SENTINEL failover: " << said;
        return false;
    }
    // Swaps the index: 0 becomes 1, and 1 becomes 0.
    int to = 1 - from;
    // The wait exceeds the failover-timeout of 10 seconds written to the configuration. The node
    // is asked for its role only once the Sentinel names it; the first line of the ROLE reply is
    // the role.
    return WaitUntil(15s, 50ms, [&] {
        return NamedPrimary() == to && RedisCli(node_ports_[to], {"role"}).starts_with("master\n");
    });
}

}  // namespace testsupport
