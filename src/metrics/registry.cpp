/*
 * Registers metric families, keeps their series and writes them all as exposition text. A
 * registration checks its names, then add finds or creates the family under the registry's lock;
 * the family hands out cells or stores read functions under a lock of its own. Cells are updated
 * through atomics without either lock. Expose takes the registry's lock and then each family's in
 * turn, so code that holds a family's lock must not call into the registry. Misuse ends the
 * process instead of returning an error.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace metrics {
namespace {

// Registration mistakes are in the code, not in anything a client sends: they end the process
// at start, before they could produce an exposition that a scraper rejects.
[[noreturn]] void misuse(std::string_view what, std::string_view name) {
    // A string_view need not end in a null character, so each length is passed along, as the int
    // that "%.*s" takes.
    std::fprintf(stderr, "metrics: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(name.size()), name.data());
    std::abort();
}

// A colon is allowed in metric names but not in label names, and a digit anywhere but in first
// place.
bool isNameChar(char c, bool first, bool colon) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return letter || (colon && c == ':') || (!first && c >= '0' && c <= '9');
}

bool validName(std::string_view name, bool colon) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!isNameChar(name[i], i == 0, colon)) return false;
    }
    return true;
}

void checkNames(std::string_view name, const std::vector<std::string>& labels, bool histogram) {
    if (!validName(name, true)) misuse("invalid metric name", name);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string& l = labels[i];
        // Names that begin with "__" are the scraper's own.
        if (!validName(l, false) || l.starts_with("__")) misuse("invalid label name", l);
        // Each bucket line gets an "le" label of its own in writeSeries, so a second one would
        // clash with it.
        if (histogram && l == "le") misuse("a histogram cannot have the label le", name);
        // Searches only the labels ahead of this one: for a, b, a the third finds the first and is
        // reported.
        if (std::find(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(i), l) !=
            labels.begin() + static_cast<std::ptrdiff_t>(i)) {
            misuse("label named twice", l);
        }
    }
}

// Runs before the name is checked or looked up, so "hits" and "hits_total" lead to the same
// family.
std::string counterName(std::string name) {
    if (!name.ends_with("_total")) name += "_total";
    return name;
}

// Series written in the order of their label values, so that the exposition does not depend on
// the order in which they first appeared.
struct FnSeries {
    std::vector<std::string> values;
    ReadFn read;
};

// Holds no values of its own: each scrape calls the read functions. One class serves both kinds,
// and counter_ decides which type is written and compared when the name is added again.
class FnFamily final : public FamilyBase {
public:
    FnFamily(std::string name, std::string help, std::vector<std::string> labels, bool counter)
        : FamilyBase(std::move(name), std::move(help), std::move(labels)), counter_(counter) {}
    std::string_view type() const override { return counter_ ? "counter" : "gauge"; }
    void Add(std::vector<std::string> values, ReadFn read) {
        std::lock_guard lock(mu_);
        for (const FnSeries& s : series_) {
            if (s.values == values) misuse("series added twice", name());
        }
        series_.push_back({std::move(values), std::move(read)});
        // Sorted at each addition, which is rare, so that a scrape can write the series straight
        // through.
        std::sort(series_.begin(), series_.end(),
                  [](const FnSeries& a, const FnSeries& b) { return a.values < b.values; });
    }

private:
    void writeSeries(std::string& out) const override {
        std::lock_guard lock(mu_);
        // The read functions run while this family's lock and, through Expose, the registry's are
        // held. One that added a metric would wait for a lock its own thread holds.
        for (const FnSeries& s : series_) writeSample(out, "", s.values, {}, {}, s.read());
    }

    bool counter_;
    mutable std::mutex mu_;
    std::vector<FnSeries> series_;
};

}  // namespace

void Counter::Inc(double by) {
    // The comparison is false for zero and NaN as well, so neither reaches the total. Relaxed
    // order is enough because no other data is published through the value.
    if (by > 0) value_.fetch_add(by, std::memory_order_relaxed);
}

// Keeps a view of the bounds, not a copy, so their owner must outlive the histogram. The extra
// count is for values above the last bound.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds), counts_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
    for (std::size_t i = 0; i <= bounds.size(); ++i) counts_[i].store(0);
}

void Histogram::Observe(double v) {
    // The first bound not below v: a bucket holds the values up to its bound, inclusive.
    auto it = std::lower_bound(bounds_.begin(), bounds_.end(), v);
    // With bounds 0.1, 0.5 and 1, the value 0.5 goes to index 1, and 2 goes to index 3, the
    // unbounded bucket. Only that one bucket is raised; Cumulative does the adding up.
    counts_[static_cast<std::size_t>(it - bounds_.begin())].fetch_add(1, std::memory_order_relaxed);
    // A separate step from the count, so a scrape in between can see the one without the other.
    sum_.fetch_add(v, std::memory_order_relaxed);
}

// Bucket counts 2, 0, 3, 1 give 2, 2, 5, 6. The last entry is the number of all observations read,
// and the results never fall from one entry to the next.
std::vector<std::uint64_t> Histogram::Cumulative() const {
    std::vector<std::uint64_t> out(bounds_.size() + 1);
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        running += counts_[i].load(std::memory_order_relaxed);
        out[i] = running;
    }
    return out;
}

std::string FormatValue(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // Large enough for both calls below, whose error codes are not looked at: a whole number in
    // range takes at most 17 characters with its sign, the shortest form of a double at most 24.
    char buf[32];
    // Whole numbers up to 2^53 are exact in a double: written without exponent or fraction.
    if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v));
        return std::string(buf, r.ptr);
    }
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Works in one pass over the input, so the backslashes it adds are not escaped again. HELP text
// passes false for quote and keeps its double quotes as they are.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

// The common frame of a family: type and writeSeries come from the derived class, the two header
// lines from here. A family without series still writes its header lines.
void FamilyBase::Write(std::string& out) const {
    out.append("# HELP ").append(name_).push_back(' ');
    AppendEscaped(out, help_, false);
    out.append("\n# TYPE ").append(name_).push_back(' ');
    out.append(type()).push_back('\n');
    writeSeries(out);
}

// A histogram line comes out as name_bucket{path="/a",le="0.5"} 3. With no labels and no extra
// one, the braces are left out.
void FamilyBase::writeSample(std::string& out,
                             std::string_view suffix,
                             std::span<const std::string> values,
                             std::string_view extra_name,
                             std::string_view extra_value,
                             double value) const {
    out.append(name_).append(suffix);
    if (!values.empty() || !extra_name.empty()) {
        out.push_back('{');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out.push_back(',');
            // Values and names are paired by index, which relies on With and addFn having refused
            // a wrong number of values.
            out.append(label_names_[i]).append("=\"");
            AppendEscaped(out, values[i], true);
            out.push_back('"');
        }
        if (!extra_name.empty()) {
            if (!values.empty()) out.push_back(',');
            // Written without escaping: the callers pass only a formatted bound or "+Inf" here,
            // and neither contains a character that needs it.
            out.append(extra_name).append("=\"").append(extra_value).push_back('"');
        }
        out.push_back('}');
    }
    out.push_back(' ');
    out.append(FormatValue(value)).push_back('\n');
}

// Takes the family's lock on each call, for known values too. A caller that keeps the returned
// reference can update the cell without it.
template <class Cell>
Cell& Family<Cell>::With(std::span<const std::string_view> values) {
    if (values.size() != label_names().size()) misuse("wrong number of label values", name());
    std::lock_guard lock(mu_);
    if (auto it = cells_.find(values); it != cells_.end()) return *it->second;
    // The map needs a key that owns its text, since the views passed in may not outlive the call.
    std::vector<std::string> key(values.begin(), values.end());
    std::unique_ptr<Cell> cell;
    if constexpr (std::is_same_v<Cell, Histogram>) {
        // The histogram views this family's bounds_, which is declared ahead of cells_ and so is
        // destroyed after the cells.
        cell = std::make_unique<Histogram>(bounds_);
    } else {
        cell = std::make_unique<Cell>();
    }
    // The map holds the cell by pointer and nothing erases it, so the reference stays good as more
    // series are added.
    return *cells_.emplace(std::move(key), std::move(cell)).first->second;
}

template <class Cell>
std::string_view Family<Cell>::type() const {
    if constexpr (std::is_same_v<Cell, Counter>) return "counter";
    if constexpr (std::is_same_v<Cell, Gauge>) return "gauge";
    return "histogram";
}

template <class Cell>
void Family<Cell>::writeSeries(std::string& out) const {
    // Keeps new series out during the loop. Cells already handed out go on changing, since their
    // updates do not take this lock.
    std::lock_guard lock(mu_);
    for (const auto& [values, cell] : cells_) {
        if constexpr (std::is_same_v<Cell, Histogram>) {
            std::vector<std::uint64_t> counts = cell->Cumulative();
            for (std::size_t i = 0; i < bounds_.size(); ++i) {
                writeSample(out, "_bucket", values, "le", FormatValue(bounds_[i]),
                            static_cast<double>(counts[i]));
            }
            // _count is the +Inf bucket read once, so the two always agree even while
            // observations arrive during the scrape.
            double total = static_cast<double>(counts.back());
            writeSample(out, "_bucket", values, "le", "+Inf", total);
            // Read after the buckets, so it may include an observation that the counts above do
            // not.
            writeSample(out, "_sum", values, {}, {}, cell->Sum());
            writeSample(out, "_count", values, {}, {}, total);
        } else {
            writeSample(out, "", values, {}, {}, cell->Value());
        }
    }
}

// The member templates are defined in this source file, so the cell types used elsewhere must be
// instantiated here. A new cell type needs its own line, and a branch in type().
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// Finds a family by name or creates it. The remaining arguments go to the constructor only when it
// is created; for a name already there they are dropped, so the first help text and bounds stay.
template <class F, class... Args>
F& Registry::add(std::string_view kind,
                 std::string name,
                 std::vector<std::string>& labels,
                 Args&&... args) {
    std::lock_guard lock(mu_);
    for (const auto& f : families_) {
        if (f->name() != name) continue;
        auto* same = dynamic_cast<F*>(f.get());
        // The cast tells a family of cells from one of read functions; the kind is still needed
        // because FnFamily serves both counters and gauges.
        if (same == nullptr || f->type() != kind || f->label_names() != labels) {
            misuse("name added again with another kind or labels", name);
        }
        return *same;
    }
    auto family = std::make_unique<F>(std::move(name), std::forward<Args>(args)...);
    // Taken before the pointer moves into the vector. It stays valid as the vector grows, because
    // only the pointers are moved, not the families.
    F& ref = *family;
    families_.push_back(std::move(family));
    return ref;
}

CounterFamily& Registry::AddCounter(std::string name,
                                    std::string help,
                                    std::vector<std::string> label_names) {
    name = counterName(std::move(name));
    checkNames(name, label_names, false);
    // The labels are passed twice: once to compare with a family already there, once for the
    // constructor to copy.
    return add<CounterFamily>("counter", name, label_names, std::move(help), label_names);
}

GaugeFamily& Registry::AddGauge(const std::string& name,
                                std::string help,
                                std::vector<std::string> label_names) {
    checkNames(name, label_names, false);
    return add<GaugeFamily>("gauge", name, label_names, std::move(help), label_names);
}

HistogramFamily& Registry::AddHistogram(const std::string& name,
                                        std::string help,
                                        std::vector<double> bounds,
                                        std::vector<std::string> label_names) {
    checkNames(name, label_names, true);
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        // Observe does a binary search, which needs sorted bounds, and two equal bounds would
        // write two lines with the same "le". The i > 0 test keeps the first bound from being
        // compared with one before it.
        if (!std::isfinite(bounds[i]) || (i > 0 && bounds[i] <= bounds[i - 1])) {
            misuse("histogram bounds must be finite and increasing", name);
        }
    }
    return add<HistogramFamily>("histogram", name, label_names, std::move(help), label_names,
                                std::move(bounds));
}

void Registry::addFn(bool counter,
                     std::string name,
                     std::string help,
                     std::vector<std::string> label_names,
                     std::vector<std::string> label_values,
                     ReadFn read) {
    if (counter) name = counterName(std::move(name));
    checkNames(name, label_names, false);
    // Checked before add, so a wrong call does not get as far as creating a family.
    if (label_values.size() != label_names.size()) misuse("wrong number of label values", name);
    FnFamily& f = add<FnFamily>(counter ? "counter" : "gauge", name, label_names, std::move(help),
                                label_names, counter);
    // The registry's lock is already released here, so the two locks are not nested. A scrape in
    // between finds a new family with no series yet.
    f.Add(std::move(label_values), std::move(read));
}

void Registry::AddGaugeFn(std::string name,
                          std::string help,
                          std::vector<std::string> label_names,
                          std::vector<std::string> label_values,
                          ReadFn read) {
    addFn(false, std::move(name), std::move(help), std::move(label_names), std::move(label_values),
          std::move(read));
}

void Registry::AddCounterFn(std::string name,
                            std::string help,
                            std::vector<std::string> label_names,
                            std::vector<std::string> label_values,
                            ReadFn read) {
    addFn(true, std::move(name), std::move(help), std::move(label_names), std::move(label_values),
          std::move(read));
}

std::string Registry::Expose() const {
    std::string out;
    // Held for the whole exposition, so registrations wait until it is done. Updates of cells do
    // not, as they never touch this lock.
    std::lock_guard lock(mu_);
    for (const auto& f : families_) f->Write(out);
    return out;
}

}  // namespace metrics
