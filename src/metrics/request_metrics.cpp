#include "metrics/request_metrics.h"

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <unordered_map>

namespace metrics {
namespace {

// Request latencies from a cached hit to a slow database write, in seconds.
const std::vector<double> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};

std::atomic<std::uint64_t> next_id{1};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::string_view MethodLabel(std::string_view method) {
    static constexpr std::array<std::string_view, 9> kKnown = {
        "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    for (std::string_view m : kKnown) {
        if (m == method) return m;
    }
    return "OTHER";
}

RequestMetrics::RequestMetrics(Registry& registry)
    : id_(next_id.fetch_add(1)),
      requests_(registry.AddCounter("quarn_http_requests",
                                    "Requests answered, by route pattern.",
                                    {"route", "method", "status"})),
      latency_(registry.AddHistogram("quarn_http_request_duration_seconds",
                                     "Time from a complete request to its reply, by route.",
                                     kLatencyBounds,
                                     {"route"})),
      in_progress_(registry
                       .AddGauge("quarn_http_requests_in_progress",
                                 "Requests read whose reply is not yet written.")
                       .With({})),
      connections_(
          registry.AddGauge("quarn_http_connections_open", "Client connections open.").With({})) {}

void RequestMetrics::RequestFinished(std::string_view route,
                                     std::string_view method,
                                     int status,
                                     std::chrono::steady_clock::duration latency) {
    const Series& s = series(route, method, status);
    s.requests->Inc();
    s.latency->Observe(std::chrono::duration<double>(latency).count());
    in_progress_.Add(-1);
}

void RequestMetrics::RequestRefused(int status) {
    series(kMalformedRoute, "OTHER", status).requests->Inc();
}

// Each thread remembers the series it has used, so a reply finds its cells without the
// family's lock. The key starts with the object's id: ids are never reused, so an entry of an
// object that is gone can never be taken for one of a newer object at the same address.
const RequestMetrics::Series& RequestMetrics::series(std::string_view route,
                                                     std::string_view method,
                                                     int status) {
    thread_local std::unordered_map<std::string, Series, TextHash, std::equal_to<>> cache;
    thread_local std::string key;
    if (route.empty()) route = kUnmatchedRoute;
    method = MethodLabel(method);
    std::string status_text = std::to_string(status);
    key.clear();
    key.append(reinterpret_cast<const char*>(&id_), sizeof id_).append(status_text);
    key.append(method).push_back('\0');
    key.append(route);
    if (auto it = cache.find(std::string_view(key)); it != cache.end()) return it->second;
    Series s{&requests_.With({route, method, status_text}), &latency_.With({route})};
    return cache.emplace(key, s).first->second;
}

}  // namespace metrics
