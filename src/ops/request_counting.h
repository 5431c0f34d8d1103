/*
 * Passes each connection and request event the server reports straight on to the request metrics,
 * keeping no counts of its own.
 */
#pragma once

#include <chrono>
#include <string_view>

#include "httpserver/net/observer.h"
#include "metrics/request_metrics.h"

namespace ops {

// What the server tells of its connections and requests, counted into the request metrics.
class RequestCounting final : public httpserver::ServeObserver {
public:
    explicit RequestCounting(metrics::RequestMetrics& counts) : counts_(counts) {}

    void ConnectionOpened() override { counts_.ConnectionOpened(); }
    void ConnectionClosed() override { counts_.ConnectionClosed(); }
    void RequestStarted() override { counts_.RequestStarted(); }
    void RequestFinished(std::string_view route,
                         std::string_view method,
                         int status,
                         std::chrono::steady_clock::duration latency) override {
        counts_.RequestFinished(route, method, status, latency);
    }
    // A refusal brings only its status, with no route, method or latency to count it under.
    void RequestRefused(int status) override { counts_.RequestRefused(status); }

private:
    // Held by reference, not owned: the metrics must outlive this observer.
    metrics::RequestMetrics& counts_;
};

}  // namespace ops
