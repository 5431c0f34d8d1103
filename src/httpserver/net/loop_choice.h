#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace httpserver {

// The loop for a new connection. Connections whose packets the kernel handled on the same
// processor usually come from the same client thread; kept on one loop, that thread and that
// loop wake each other up on one processor, where a wake-up costs a fraction of one sent to
// another processor. So the processor picks the loop, unless that loop already holds more
// connections than the least-held one by more than a margin; then the least-held one takes it,
// and a lone busy client (a proxy on one thread, say) still spreads over every loop.
// `held`: the connections each loop holds now; `turn`: the loop whose turn it is otherwise.
std::size_t ChooseLoop(std::optional<unsigned> incoming_cpu,
                       std::span<const std::size_t> held,
                       std::size_t turn);

// The processor that handled the connection's latest packets, when the kernel tells.
std::optional<unsigned> IncomingCpu(int fd);

}  // namespace httpserver
