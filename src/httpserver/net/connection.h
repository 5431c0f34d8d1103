#pragma once

#include <asio/ip/tcp.hpp>

namespace httpserver {

struct LoopState;
struct ServerCore;

// Serves one accepted connection until it closes; the connection owns itself meanwhile.
// Called on the thread of the loop that the socket belongs to, whose state `loop` is.
void ServeConnection(ServerCore& core, LoopState& loop, asio::ip::tcp::socket socket);

// Writes the reply for a connection beyond the limit and closes it.
void RefuseConnection(LoopState& loop, asio::ip::tcp::socket socket);

// On the loop's thread, when a graceful stop reaches it: closes the connections that wait
// between requests, and makes every request under way end with a closing reply.
void StopConnections(LoopState& loop);

// On the loop's thread, once no request is under way: closes what is left (connections that
// linger after a final reply), so that nothing waits on the loop any more.
void CloseConnections(LoopState& loop);

}  // namespace httpserver
