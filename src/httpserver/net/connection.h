#pragma once

#include <asio/ip/tcp.hpp>

namespace httpserver {

struct ServerCore;

// Serves one accepted connection until it closes; the connection owns itself meanwhile.
void ServeConnection(ServerCore& core, asio::ip::tcp::socket socket);

// Writes the reply for a connection beyond the limit and closes it.
void RefuseConnection(ServerCore& core, asio::ip::tcp::socket socket);

}  // namespace httpserver
