#pragma once

#include <chrono>
#include <string_view>

namespace httpserver {

// Told of the connections and requests the server serves, for counting them. Called from the
// loops' threads, several at once; each call must be quick and must not throw.
class ServeObserver {
public:
    virtual ~ServeObserver() = default;
    virtual void ConnectionOpened() = 0;
    virtual void ConnectionClosed() = 0;
    // A complete request is about to run; each is followed by one RequestFinished.
    virtual void RequestStarted() = 0;
    // route: the pattern of the route that answered as entered, empty when none did; method:
    // as received.
    virtual void RequestFinished(std::string_view route,
                                 std::string_view method,
                                 int status,
                                 std::chrono::steady_clock::duration latency) = 0;
    // A request the parser refused (bad framing, a head or body too large) was answered with
    // `status` and its connection closed; no RequestStarted came before it.
    virtual void RequestRefused(int status) = 0;
};

}  // namespace httpserver
