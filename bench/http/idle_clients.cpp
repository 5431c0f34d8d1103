// Opens many keep-alive connections, has each answer one request, then keeps them all open
// and quiet, so the server's memory per idle connection can be read off its RSS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

// One request and its whole reply (the replies here are small and end with the header block
// plus a short body, so reading until the body length is reached is enough).
bool roundTrip(int fd) {
    const char request[] = "GET /nothing HTTP/1.1\r\nHost: b\r\n\r\n";
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) return false;
    std::string reply;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        reply.append(buf, static_cast<std::size_t>(n));
        std::size_t end = reply.find("\r\n\r\n");
        std::size_t len = reply.find("Content-Length: ");
        if (end == std::string::npos || len == std::string::npos) continue;
        if (reply.size() >= end + 4 + std::strtoul(reply.c_str() + len + 16, nullptr, 10))
            return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: idle_clients <port> <connections> <hold seconds>\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    int count = std::atoi(argv[2]);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = connect(port);
        if (fd < 0 || !roundTrip(fd)) {
            std::fprintf(stderr, "connection %d failed\n", i);
            return 1;
        }
        fds.push_back(fd);
    }
    std::printf("ready %zu\n", fds.size());
    std::fflush(stdout);
    ::sleep(static_cast<unsigned>(std::atoi(argv[3])));
    for (int fd : fds) ::close(fd);
    return 0;
}
