// Opens many connections, asks each for a large reply and never reads it, then leaves, so the
// server's memory while such clients hang on and after they are gone can be read off its RSS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A small receive buffer keeps the reply in the server rather than in this client's kernel.
int connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int receive_buffer = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: slow_readers <port> <connections> <path> <hold seconds>\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    int count = std::atoi(argv[2]);
    std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: b\r\n\r\n";
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = connect(port);
        if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                          static_cast<ssize_t>(request.size())) {
            std::fprintf(stderr, "connection %d failed\n", i);
            return 1;
        }
        fds.push_back(fd);
    }
    std::printf("sent %zu\n", fds.size());
    std::fflush(stdout);
    ::sleep(static_cast<unsigned>(std::atoi(argv[4])));
    for (int fd : fds) ::close(fd);
    std::printf("left\n");
    std::fflush(stdout);
    return 0;
}
