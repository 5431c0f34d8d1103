/*
 * Sends one request on each of many connections and collects the replies with poll. The
 * constructor connects and sends with blocking calls, one member after another; WaitAll then polls
 * the members that have neither a status nor a failure and lets read take what has arrived. Those
 * two fields are the whole state of a member, so WaitAll can be called again with a later deadline
 * and goes on where it stopped.
 */
#include "support/crowd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace testsupport {

namespace {

// Whether `in` holds a whole reply; its status then goes to `status`.
bool wholeReply(const std::string& in, int& status) {
    std::size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos || in.size() < 12) return false;
    std::size_t length = 0;
    std::size_t at = in.find("\r\nContent-Length: ");
    // A match beyond the head belongs to the body and must not set the length.
    if (at != std::string::npos && at < head_end) {
        length = std::strtoul(in.c_str() + at + 18, nullptr, 10);
    }
    if (in.size() < head_end + 4 + length) return false;
    status = std::atoi(in.c_str() + 9);
    return true;
}

std::size_t entries(const std::filesystem::path& dir) {
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(dir, ec);
    // A directory that cannot be opened, as when the process has gone, counts as 0.
    if (ec) return 0;
    return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

}  // namespace

Crowd::Crowd(std::uint16_t port, std::size_t count, const std::string& request) {
    members_.resize(count);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (Member& m : members_) {
        m.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m.fd < 0 || ::connect(m.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(m.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
            // A failed member keeps its descriptor until the destructor, but WaitAll no longer
            // polls it.
            m.failed = true;
        }
    }
}

Crowd::~Crowd() {
    for (Member& m : members_) {
        if (m.fd >= 0) ::close(m.fd);
    }
}

void Crowd::read(Member& m) {
    char chunk[16384];
    // The sockets are blocking, so this one call must not wait. Whatever exceeds the chunk makes
    // the next poll return at once.
    ssize_t n = ::recv(m.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    // An end of the connection is a failure only because answered members are no longer polled: a
    // close after the whole reply is never read here.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        m.failed = true;
        return;
    }
    if (n < 0) return;
    m.in.append(chunk, static_cast<std::size_t>(n));
    if (wholeReply(m.in, m.status)) m.answered_at = Clock::now();
}

bool Crowd::WaitAll(Clock::time_point deadline) {
    std::vector<pollfd> fds;
    std::vector<Member*> waiting;
    for (;;) {
        fds.clear();
        waiting.clear();
        for (Member& m : members_) {
            if (m.status != 0 || m.failed) continue;
            fds.push_back({m.fd, POLLIN, 0});
            waiting.push_back(&m);
        }
        if (fds.empty()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Also keeps a negative timeout from poll, which would wait without limit. With 0.6 ms
        // left the count is 0 and the wait ends.
        if (left.count() <= 0) return false;
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
        if (ready < 0) return false;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents != 0) read(*waiting[i]);
        }
    }
}

std::size_t Crowd::answered() const {
    // A status other than 0 counts as true.
    return static_cast<std::size_t>(
        std::count_if(members_.begin(), members_.end(), [](const Member& m) { return m.status; }));
}

std::size_t Crowd::failed() const {
    return static_cast<std::size_t>(
        std::count_if(members_.begin(), members_.end(), [](const Member& m) { return m.failed; }));
}

std::size_t OpenDescriptors(int pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }

std::size_t Threads(int pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }

}  // namespace testsupport
