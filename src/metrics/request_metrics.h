#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/registry.h"

namespace metrics {

// The route label of a request that matched no route. Patterns begin with "/", so it can never
// be mistaken for one.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";
// The route label of a request the parser refused before any route could be looked for.
inline constexpr std::string_view kMalformedRoute = "malformed";

// What the request path reports, as series of one registry. Safe from any number of threads;
// a reply whose series was seen before on the same thread costs no lock and no allocation.
class RequestMetrics final {
public:
    explicit RequestMetrics(Registry& registry);
    RequestMetrics(const RequestMetrics&) = delete;
    RequestMetrics& operator=(const RequestMetrics&) = delete;

    // A request is complete and its reply under way; pair each with one RequestFinished.
    void RequestStarted() { in_progress_.Add(1); }
    // Once per reply. `route` is the pattern of the route that served it as it was entered
    // ("/api/users/:id"), never the path asked for; empty when no route matched. A method other
    // than the standard ones counts as "OTHER", so that clients cannot create series at will.
    void RequestFinished(std::string_view route,
                         std::string_view method,
                         int status,
                         std::chrono::steady_clock::duration latency);

    // A request refused by the parser: counted by status under kMalformedRoute and the method
    // "OTHER", without a latency, since nothing ran.
    void RequestRefused(int status);

    void ConnectionOpened() { connections_.Add(1); }
    void ConnectionClosed() { connections_.Add(-1); }

private:
    struct Series {
        Counter* requests;
        Histogram* latency;
    };
    const Series& series(std::string_view route, std::string_view method, int status);

    const std::uint64_t id_;  // tells this object's entries apart in the per-thread cache
    CounterFamily& requests_;
    HistogramFamily& latency_;
    Gauge& in_progress_;
    Gauge& connections_;
};

// The method as it is counted: one of the standard methods, or "OTHER".
std::string_view MethodLabel(std::string_view method);

}  // namespace metrics
