#pragma once

#include <asio/ip/tcp.hpp>

namespace httpserver {

class Deadlines;
struct ServerCore;

// Serves one accepted connection until it closes; the connection owns itself meanwhile.
// deadlines: those of the loop that the socket belongs to.
void ServeConnection(ServerCore& core, Deadlines& deadlines, asio::ip::tcp::socket socket);

// Writes the reply for a connection beyond the limit and closes it.
void RefuseConnection(ServerCore& core, asio::ip::tcp::socket socket);

}  // namespace httpserver
