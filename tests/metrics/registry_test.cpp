/*
 * Checks the metrics registry through the text it exposes, and the request metrics built on top of
 * it. Tests register families, update the series picked by label values, and compare the exposed
 * text in full or by line. Misuse is expected to end the process, so those cases are death tests.
 * The last tests update from several threads and from successive objects to show that cached
 * series lose no counts and stay with their own registry.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "metrics/request_metrics.h"

namespace metrics {
namespace {

TEST(RegistryTest, WritesTheTextFormat) {
    Registry r;
    // The counter is exposed as hits_total although registered as hits. Its help text has a
    // backslash and a newline escaped; label values have double quotes escaped as well.
    CounterFamily& hits = r.AddCounter("hits", "Hits \\ by\npath.", {"path", "code"});
    hits.With({"/a", "200"}).Inc();
    hits.With({"/a", "200"}).Inc(2);
    hits.With({"quote\" back\\ nl\n", "500"}).Inc();
    hits.With({"/a", "200"}).Inc(-5);  // a counter never goes down
    r.AddGauge("temp", "Temperature.").With({}).Set(-1.5);
    HistogramFamily& h = r.AddHistogram("lat_seconds", "Latency.", {0.1, 1}, {"route"});
    h.With({"/x"}).Observe(0.1);  // on a bound: that bucket
    h.With({"/x"}).Observe(0.5);
    h.With({"/x"}).Observe(7);
    // Registers pool twice with different label values, giving one family with two series whose
    // values come from the functions.
    r.AddGaugeFn("pool", "Pool.", {"kind"}, {"idle"}, [] { return 3.0; });
    r.AddGaugeFn("pool", "Pool.", {"kind"}, {"busy"}, [] { return 0.25; });
    r.AddCounterFn("waited_seconds", "Waited.", {}, {}, [] { return 1e20; });

    // Families appear in the order added, but series are sorted by label values: busy precedes
    // idle though it was added later. Buckets are cumulative, so the observations 0.1, 0.5 and 7
    // give 1, 2 and 3, with a sum of 7.6.
    EXPECT_EQ(r.Expose(),
              "# HELP hits_total Hits \\\\ by\\npath.\n"
              "# TYPE hits_total counter\n"
              "hits_total{path=\"/a\",code=\"200\"} 3\n"
              "hits_total{path=\"quote\\\" back\\\\ nl\\n\",code=\"500\"} 1\n"
              "# HELP temp Temperature.\n"
              "# TYPE temp gauge\n"
              "temp -1.5\n"
              "# HELP lat_seconds Latency.\n"
              "# TYPE lat_seconds histogram\n"
              "lat_seconds_bucket{route=\"/x\",le=\"0.1\"} 1\n"
              "lat_seconds_bucket{route=\"/x\",le=\"1\"} 2\n"
              "lat_seconds_bucket{route=\"/x\",le=\"+Inf\"} 3\n"
              "lat_seconds_sum{route=\"/x\"} 7.6\n"
              "lat_seconds_count{route=\"/x\"} 3\n"
              "# HELP pool Pool.\n"
              "# TYPE pool gauge\n"
              "pool{kind=\"busy\"} 0.25\n"
              "pool{kind=\"idle\"} 3\n"
              "# HELP waited_seconds_total Waited.\n"
              "# TYPE waited_seconds_total counter\n"
              "waited_seconds_total 1e+20\n");
}

TEST(RegistryTest, FormatsValues) {
    struct Case {
        double v;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Negative zero loses its sign, and one third is written with just enough digits to read back
    // as the same double. Comparing text also lets NaN be checked, since it never equals itself.
    for (const Case& c :
         {Case{0, "0"}, Case{-0.0, "0"}, Case{42, "42"}, Case{0.005, "0.005"},
          Case{1.0 / 3, "0.3333333333333333"}, Case{9007199254740992.0, "9007199254740992"},
          Case{inf, "+Inf"}, Case{-inf, "-Inf"}, Case{std::nan(""), "NaN"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatValue(c.v), c.text);
    }
}

TEST(RegistryTest, AddingAFamilyAgainReturnsIt) {
    Registry r;
    CounterFamily& a = r.AddCounter("x_total", "X.", {"l"});
    // The _total suffix is added only when absent, so both spellings name one family, and equal
    // label values reach the same cell.
    CounterFamily& b = r.AddCounter("x", "X.", {"l"});
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(&a.With({"v"}), &b.With({"v"}));
}

TEST(RegistryDeathTest, MisuseEndsTheProcess) {
    Registry r;
    r.AddGauge("g", "G.", {"a"});
    // Each death statement runs in a child process, so the parent's registry keeps only g, and h
    // can be tried repeatedly without clashing.
    EXPECT_DEATH(r.AddHistogram("g", "G.", {1}, {"a"}), "another kind");
    EXPECT_DEATH(r.AddGauge("g", "G.", {"b"}), "another kind");
    EXPECT_DEATH(r.AddGauge("9g", "G."), "invalid metric name");
    EXPECT_DEATH(r.AddGauge("h", "H.", {"__x"}), "invalid label name");
    EXPECT_DEATH(r.AddGauge("h", "H.", {"a", "a"}), "twice");
    // Histograms write the bucket bound under the label le, so a caller may not use that name.
    EXPECT_DEATH(r.AddHistogram("h", "H.", {1}, {"le"}), "le");
    EXPECT_DEATH(r.AddHistogram("h", "H.", {1, 1}), "increasing");
    EXPECT_DEATH(r.AddGauge("g", "G.", {"a"}).With({"1", "2"}), "number of label values");
}

// Updates from several threads are neither lost nor torn, the request path's per-thread cache
// included.
TEST(RequestMetricsTest, CountsFromManyThreads) {
    Registry r;
    RequestMetrics m(r);
    constexpr int kThreads = 4, kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index t is copied because the loop changes it while threads run; m can be shared by
        // reference because the threads are joined before it goes away.
        threads.emplace_back([&m, t] {
            for (int i = 0; i < kEach; ++i) {
                m.RequestStarted();
                m.RequestFinished(i % 2 ? "/api/users/:id" : "", t % 2 ? "GET" : "BREW",
                                  i % 2 ? 200 : 404, std::chrono::milliseconds(3));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::string text = r.Expose();
    // The surrounding newlines force a whole-line match, so a count of 2 cannot be satisfied by a
    // line ending in 20.
    auto has = [&text](const std::string& line) {
        return text.find("\n" + line + "\n") != std::string::npos;
    };
    // Two of the four threads send GET and half of each thread's 20000 requests are routed, so
    // each of the two series checked holds 2 * 10000 = 20000.
    constexpr int kQuarter = kThreads * kEach / 4;
    EXPECT_TRUE(
        has("quarn_http_requests_total{route=\"/api/users/:id\",method=\"GET\",status="
            "\"200\"} " +
            std::to_string(kQuarter)))
        << text;
    EXPECT_TRUE(
        has("quarn_http_requests_total{route=\"unmatched\",method=\"OTHER\",status=\"404\"} " +
            std::to_string(kQuarter)))
        << text;
    // Each request took 3 ms, which lies above the 0.0025 bound and below 0.005. The duration
    // series has no method label, so GET and OTHER add up to two quarters, 40000.
    EXPECT_TRUE(
        has("quarn_http_request_duration_seconds_bucket{route=\"unmatched\",le=\"0.0025\"} 0"));
    EXPECT_TRUE(
        has("quarn_http_request_duration_seconds_bucket{route=\"unmatched\",le=\"0.005\"} " +
            std::to_string(2 * kQuarter)));
    EXPECT_TRUE(has("quarn_http_requests_in_progress 0")) << text;
}

// A second object on the same registry, or a new one where an old one was, finds its own
// series, never cells cached for the other.
TEST(RequestMetricsTest, ObjectsDoNotShareCachedSeries) {
    Registry first, second;
    {
        // The inner scope ends this object before the next is built, so the new one may occupy the
        // same address on the same thread; a cache keyed by address alone would then count into
        // the first registry.
        RequestMetrics a(first);
        a.RequestFinished("/x", "GET", 200, {});
    }
    RequestMetrics b(second);
    b.RequestFinished("/x", "GET", 200, {});
    b.RequestFinished("/x", "GET", 200, {});
    EXPECT_NE(first.Expose().find("status=\"200\"} 1\n"), std::string::npos);
    EXPECT_NE(second.Expose().find("status=\"200\"} 2\n"), std::string::npos);
}

}  // namespace
}  // namespace metrics
