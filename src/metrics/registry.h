#pragma once

// Counters, gauges and histograms with labels, kept for a Prometheus scraper. Updating a series
// that is already known is a few relaxed atomic operations, so loop threads call it per request;
// only finding a series for the first time, registering and exposing take a lock.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Only goes up; a negative step is ignored.
class Counter final {
public:
    void Inc(double by = 1);
    double Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

class Gauge final {
public:
    void Set(double v) { value_.store(v, std::memory_order_relaxed); }
    void Add(double by) { value_.fetch_add(by, std::memory_order_relaxed); }
    double Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

// Observations counted into buckets by upper bound (inclusive), the last bucket unbounded.
class Histogram final {
public:
    explicit Histogram(std::span<const double> bounds);
    void Observe(double v);
    std::span<const double> bounds() const { return bounds_; }
    // The cumulative counts, one per bound and one for +Inf, and the sum of observations.
    std::vector<std::uint64_t> Cumulative() const;
    double Sum() const { return sum_.load(std::memory_order_relaxed); }

private:
    std::span<const double> bounds_;  // owned by the family
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
    std::atomic<double> sum_{0};
};

// One metric name with its series, one per distinct set of label values.
class FamilyBase {
public:
    FamilyBase(std::string name, std::string help, std::vector<std::string> label_names)
        : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}
    virtual ~FamilyBase() = default;
    FamilyBase(const FamilyBase&) = delete;
    FamilyBase& operator=(const FamilyBase&) = delete;

    const std::string& name() const { return name_; }
    const std::vector<std::string>& label_names() const { return label_names_; }
    virtual std::string_view type() const = 0;
    // Appends the HELP and TYPE lines and every series.
    void Write(std::string& out) const;

protected:
    virtual void writeSeries(std::string& out) const = 0;
    // name{label="value",...}; `extra` is one more label written last (a bucket's "le").
    void writeSample(std::string& out,
                     std::string_view suffix,
                     std::span<const std::string> values,
                     std::string_view extra_name,
                     std::string_view extra_value,
                     double value) const;

private:
    std::string name_;
    std::string help_;
    std::vector<std::string> label_names_;
};

// A family whose series are cells updated in place. With(...) returns the same cell for the
// same values for as long as the family lives.
template <class Cell>
class Family final : public FamilyBase {
public:
    Family(std::string name,
           std::string help,
           std::vector<std::string> label_names,
           std::vector<double> bounds = {})
        : FamilyBase(std::move(name), std::move(help), std::move(label_names)),
          bounds_(std::move(bounds)) {}

    // `values` in the order of the label names; the wrong number of them is a programming error
    // and ends the process.
    Cell& With(std::span<const std::string_view> values);
    Cell& With(std::initializer_list<std::string_view> values) {
        return With(std::span<const std::string_view>(values.begin(), values.size()));
    }
    std::string_view type() const override;

private:
    void writeSeries(std::string& out) const override;

    // Orders label values so that a lookup by views needs no copy of them.
    struct KeyLess {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return std::lexicographical_compare(
                a.begin(), a.end(), b.begin(), b.end(),
                [](std::string_view x, std::string_view y) { return x < y; });
        }
    };

    std::vector<double> bounds_;  // histograms only
    mutable std::mutex mu_;
    std::map<std::vector<std::string>, std::unique_ptr<Cell>, KeyLess> cells_;
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

// A figure kept elsewhere (a pool, the kernel), read when scraped.
using ReadFn = std::function<double()>;

// Families in the order they were added; the exposition lists them so.
class Registry final {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // A counter's name ends in "_total"; it is added when missing. Adding a name again with the
    // same kind and labels returns the family already there; with another kind or other labels,
    // or an invalid name, it ends the process: that is a programming error.
    CounterFamily& AddCounter(std::string name,
                              std::string help,
                              std::vector<std::string> label_names = {});
    GaugeFamily& AddGauge(const std::string& name,
                          std::string help,
                          std::vector<std::string> label_names = {});
    // `bounds` strictly increasing and finite; +Inf is implied.
    HistogramFamily& AddHistogram(const std::string& name,
                                  std::string help,
                                  std::vector<double> bounds,
                                  std::vector<std::string> label_names = {});

    // One series of a gauge, or of a counter ("_total" as above), whose value `read` gives at
    // each scrape; called again with the same name it adds another series to that family.
    // `read` runs on the scraping thread and must be safe there; it must not add metrics.
    void AddGaugeFn(std::string name,
                    std::string help,
                    std::vector<std::string> label_names,
                    std::vector<std::string> label_values,
                    ReadFn read);
    void AddCounterFn(std::string name,
                      std::string help,
                      std::vector<std::string> label_names,
                      std::vector<std::string> label_values,
                      ReadFn read);

    // The text exposition format, version 0.0.4.
    std::string Expose() const;

private:
    template <class F, class... Args>
    F& add(std::string_view kind, std::string name, std::vector<std::string>& labels, Args&&...);
    void addFn(bool counter,
               std::string name,
               std::string help,
               std::vector<std::string> label_names,
               std::vector<std::string> label_values,
               ReadFn read);

    mutable std::mutex mu_;
    std::vector<std::unique_ptr<FamilyBase>> families_;
};

// Text of a sample value: integers without a fraction, otherwise the shortest text that reads
// back as the same double; NaN, +Inf and -Inf as Prometheus writes them.
std::string FormatValue(double v);

// A label value or HELP text escaped for the exposition: backslash and line feed, and in label
// values the double quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote);

}  // namespace metrics
