#include "httpserver/net/loop_choice.h"

#include <sys/socket.h>

#include <algorithm>
#include <numeric>

namespace httpserver {

namespace {

// How far a loop may run ahead of the least-held one before the processor's choice gives way:
// enough for a client's connections to arrive unevenly, little enough to keep loops even.
std::size_t margin(std::size_t total) { return std::max<std::size_t>(2, total / 16); }

}  // namespace

std::size_t ChooseLoop(std::optional<unsigned> incoming_cpu,
                       std::span<const std::size_t> held,
                       std::size_t turn) {
    if (held.empty()) return 0;
    turn %= held.size();
    std::size_t least = held[turn];
    for (std::size_t n : held) least = std::min(least, n);
    std::size_t total = std::accumulate(held.begin(), held.end(), std::size_t{0});
    std::size_t wanted = incoming_cpu ? *incoming_cpu % held.size() : turn;
    if (held[wanted] <= least + margin(total)) return wanted;
    // Past the margin: the least-held loop, looking from the turn on so that ties rotate.
    for (std::size_t i = 0; i < held.size(); ++i) {
        std::size_t loop = (turn + i) % held.size();
        if (held[loop] == least) return loop;
    }
    return turn;
}

std::optional<unsigned> IncomingCpu(int fd) {
    int cpu = -1;
    socklen_t size = sizeof cpu;
    if (::getsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, &size) != 0 || cpu < 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(cpu);
}

}  // namespace httpserver
