#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// Many keep-alive clients that each send their request again as soon as its reply is whole, for
// a set time, all driven from the calling thread with poll(2). A client may replace its
// connection by a fresh one every so many replies, so that the server goes on accepting while
// it serves. Every wait is bounded: a request the server never answers is reported, not waited
// for.
class BusyCrowd final {
public:
    using Clock = std::chrono::steady_clock;

    // A whole reply to requests[request].
    struct Reply {
        std::size_t request = 0;
        int status = 0;
        std::string body;
        auto operator<=>(const Reply&) const = default;
    };

    // A request sent that got no whole reply: never answered, or its connection closed or reset
    // first (cut).
    struct Lost {
        std::size_t request = 0;
        std::uint16_t local_port = 0;    // the client's end, to find the server's end by
        std::size_t replies_before = 0;  // on the same connection: 0 for its first request
        Clock::duration waited{};
        bool cut = false;
    };

    // `count` clients to 127.0.0.1:port; client i sends requests[i % requests.size()]. After
    // `per_connection` replies a client resets its connection and connects afresh (0: never);
    // at the end every connection closes in order, so that the server sees its clients leave.
    BusyCrowd(std::uint16_t port,
              std::vector<std::string> requests,
              std::size_t count,
              std::size_t per_connection);
    ~BusyCrowd();
    BusyCrowd(const BusyCrowd&) = delete;
    BusyCrowd& operator=(const BusyCrowd&) = delete;

    // Sends for `length`, then waits at most `grace` for the replies still due, and closes
    // every connection.
    void Run(Clock::duration length, Clock::duration grace);

    // How many times each distinct reply came.
    const std::map<Reply, std::size_t>& replies() const { return replies_; }
    const std::vector<Lost>& lost() const { return lost_; }
    std::size_t connections() const { return connections_; }
    // Connections that could not be made; each of those clients stops for the round.
    std::size_t connect_failures() const { return connect_failures_; }

private:
    struct Client {
        int fd = -1;
        std::size_t request = 0;
        bool connecting = false;
        bool waiting = false;
        bool stopped = false;
        std::string in;
        Clock::time_point sent_at{};
        std::size_t replies = 0;  // on this connection
        std::uint16_t local_port = 0;
    };

    void open(Client& c);
    void send(Client& c);
    void onReady(Client& c, bool sending_on);
    // Closes the client's connection; `reset` ends it with a reset rather than an orderly close.
    void drop(Client& c, bool reset = false);
    void lose(Client& c, bool cut);

    std::uint16_t port_;
    std::vector<std::string> requests_;
    std::size_t per_connection_;
    std::vector<Client> clients_;
    std::map<Reply, std::size_t> replies_;
    std::vector<Lost> lost_;
    std::size_t connections_ = 0;
    std::size_t connect_failures_ = 0;
};

// A TCP socket of this network namespace, from /proc/net/tcp and tcp6.
struct TcpSocket {
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    int state = 0;               // as the kernel numbers them: 8 is CLOSE-WAIT, 10 LISTEN
    std::size_t recv_queue = 0;  // bytes received and not yet read
    unsigned long inode = 0;
};
inline constexpr int kTcpCloseWait = 8;

// The sockets whose own end is `local_port`: a server's listener and its connections, accepted
// or still in the listener's queue.
std::vector<TcpSocket> SocketsOnPort(std::uint16_t local_port);
// The inodes of the sockets that process `pid` holds open.
std::set<unsigned long> SocketInodes(int pid);

}  // namespace testsupport
