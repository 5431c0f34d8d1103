#pragma once

#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>
#include <utility>

namespace httpserver {

// Calls handler(ec) once the socket has input or has been closed, taking none of the input, so
// a waiting connection needs no read buffer of its own; the caller then reads into a buffer of
// its thread. Asio's epoll reactor is edge-triggered, and an edge that another thread of the
// loop took while nothing waited is gone. Asio 1.22's readiness wait re-arms the descriptor
// (EPOLL_CTL_MOD) before it sleeps, and the kernel then reports input that is already there, so
// the wait cannot sleep through it; the readiness test holds any other version to that. (A
// zero-byte receive, the other buffer-less way, completes at once without waiting.)
static_assert(ASIO_VERSION >= 102200, "readiness waits must re-arm the descriptor");

template <class Handler>
void AsyncWaitReadable(asio::ip::tcp::socket& socket, Handler&& handler) {
    socket.async_wait(asio::socket_base::wait_read, std::forward<Handler>(handler));
}

}  // namespace httpserver
