/*
 * Feeds a Registry with figures on database pools, event loops, password hashing, logins and the
 * process itself. Figures that arise from events are pushed: the function returns a histogram, a
 * counter or a family, which the caller keeps and updates. Figures that already exist elsewhere
 * are pulled: a function is handed to the registry, which calls it at each scrape, on the scraping
 * thread. Whatever such a function refers to must therefore stay valid as long as the registry can
 * be scraped. Pools share their families and differ only in the "pool" label, so each pool goes
 * through the same calls once.
 */
#include "metrics/sources.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace metrics {
namespace {

// Registers one figure of one pool, moving `read` out of the caller's struct. The pool name is
// copied into a string, so the view need not outlive the call.
void addPoolFigure(Registry& r,
                   std::string_view pool,
                   const char* name,
                   const char* help,
                   ReadFn& read,
                   bool counter = false) {
    // An empty reader registers nothing, so a pool without this figure shows no series rather than
    // a misleading 0.
    if (!read) return;
    if (counter) {
        r.AddCounterFn(name, help, {"pool"}, {std::string(pool)}, std::move(read));
    } else {
        r.AddGaugeFn(name, help, {"pool"}, {std::string(pool)}, std::move(read));
    }
}

// The second field of statm is the resident size in pages, hence the factor: 2,500 pages of 4,096
// bytes give 10,240,000. The first field is read only to get past it.
double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    double pages_total = 0, pages_resident = 0;
    if (!(statm >> pages_total >> pages_resident)) return 0;
    return pages_resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The directory's own descriptor, open while it is read, is left out of the count.
double openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    std::string own = std::to_string(::dirfd(dir));
    double n = 0;
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        // With descriptors 0, 1 and 2 open, the directory itself typically gets 3; the listing
        // then holds ".", "..", 0, 1, 2 and 3, and the result is 3.
        if (name != "." && name != ".." && name != own) ++n;
    }
    ::closedir(dir);
    return n;
}

// Seconds since the epoch: the boot time from /proc/stat plus the process's start, in clock
// ticks after boot, from field 22 of /proc/self/stat. The command name (field 2) may hold
// blanks and parentheses, so fields are counted from its last ')'.
double startTimeSeconds() {
    std::ifstream stat_file("/proc/self/stat");
    // Read whole rather than word by word, because the search for the last ')' needs the full
    // text.
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // The first word after the ')' is field 3, so twenty reads leave field 22 in `field`; the body
    // has nothing to do.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    double ticks = std::strtod(field.c_str(), nullptr);
    std::ifstream boot("/proc/stat");
    std::string word;
    double btime = 0;
    // The words before "btime" vary in number with the machine, so the label is searched for and
    // the word after it taken.
    while (boot >> word) {
        if (word == "btime") {
            boot >> btime;
            break;
        }
    }
    // Ticks become seconds before the sum: at 100 ticks a second, 12,345 ticks after a boot at
    // 1,700,000,000 give 1,700,000,123.45.
    return btime + ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// User and system time of every thread, as getrusage counts it.
double cpuSeconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The soft limit, which is the one that refuses a new descriptor.
double maxDescriptors() {
    rlimit limit{};
    // No limit is reported as 0, like a failed call, since RLIM_INFINITY is a marker and would
    // show up as an enormous count.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<double>(limit.rlim_cur);
}

// Up to 5 s: a loop later than that has stopped serving for all practical purposes.
const std::vector<double> kLagBounds = {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05,
                                        0.1,    0.25,   0.5,   1,     2.5,  5};

}  // namespace

// The first pool creates the family; later ones get the same family back and add their own cell.
// The reference stays good as long as the family lives. A wait of 0.03 s falls in the 0.05 bucket,
// one of 6 s only in +Inf.
Histogram& AddPoolWaits(Registry& registry, std::string_view pool) {
    return registry
        .AddHistogram("quarn_db_wait_duration_seconds",
                      "How long a caller that queued for a pooled connection waited.", kLagBounds,
                      {"pool"})
        .With({pool});
}

// Returns the family, not a cell, because the kind is known only when something fails. Callers
// pass With the pool first, then the kind.
CounterFamily& AddPoolErrors(Registry& registry) {
    return registry.AddCounter("quarn_db_errors", "Failed statements or commands, by kind.",
                               {"pool", "kind"});
}

Histogram& AddLoopLag(Registry& registry) {
    return registry
        .AddHistogram("quarn_event_loop_lag_seconds",
                      "How long a task posted to an event loop waited before it ran.", kLagBounds)
        .With({});
}

// Taken by value, since each reader is moved into the registry. A second call for the same pool
// would add its series again.
void AddPoolReaders(Registry& registry, std::string_view pool, PoolReaders readers) {
    addPoolFigure(registry, pool, "quarn_db_connections_open",
                  "Open connections of a pool, idle or in use.", readers.open);
    addPoolFigure(registry, pool, "quarn_db_connections_in_use",
                  "Connections of a pool lent to a caller.", readers.in_use);
    addPoolFigure(registry, pool, "quarn_db_connections_idle", "Open, free connections of a pool.",
                  readers.idle);
    addPoolFigure(registry, pool, "quarn_db_waiters", "Callers waiting for a connection.",
                  readers.waiters);
    // Registered as a counter, so the registry appends the "_total" this name lacks; the counters
    // below already carry it.
    addPoolFigure(registry, pool, "quarn_db_wait_seconds",
                  "Time callers have spent waiting for a connection.", readers.wait_seconds_total,
                  true);
    addPoolFigure(registry, pool, "quarn_db_retries_total",
                  "Operations run once more after a lost connection or a deadlock.",
                  readers.retries_total, true);
    addPoolFigure(registry, pool, "quarn_db_connections_dropped_total",
                  "Connections given back spent, cut by the server or the network.",
                  readers.dropped_total, true);
    addPoolFigure(registry, pool, "quarn_db_timeouts_total",
                  "Reads, writes and connects of a pool's connections that ran out of time.",
                  readers.timeouts_total, true);
}

void AddBcryptReaders(Registry& registry, BcryptReaders readers) {
    if (readers.queued) {
        registry.AddGaugeFn("quarn_bcrypt_queue_length", "Password hashes waiting for a thread.",
                            {}, {}, std::move(readers.queued));
    }
    if (readers.busy) {
        registry.AddGaugeFn("quarn_bcrypt_threads_busy", "Threads hashing a password now.", {}, {},
                            std::move(readers.busy));
    }
}

// Finds every cell once, up front, so that counting a login later is an atomic update without the
// family's lock. The cells cannot be copied: the result refers to those in the registry and must
// not outlive it.
LoginMetrics AddLoginMetrics(Registry& registry) {
    CounterFamily& refused = registry.AddCounter(
        "quarn_login_refused", "Logins turned away before their password was checked.", {"reason"});
    CounterFamily& errors =
        registry.AddCounter("quarn_login_limit_errors",
                            "Attempt limits that Redis could not answer; the login went on.");
    // These bounds reach further than kLagBounds: a 20 s wait still lands in the 30 bucket instead
    // of only in +Inf.
    HistogramFamily& wait = registry.AddHistogram(
        "quarn_bcrypt_wait_seconds", "Time a password hash waited for a thread.",
        {0.001, 0.005, 0.025, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30});
    return {.limited_address = refused.With({"address_limit"}),
            .limited_name = refused.With({"name_limit"}),
            .shed = refused.With({"queue_full"}),
            .limit_errors = errors.With({}),
            .hash_wait = wait.With({})};
}

// Both numbers are captured by value, so `sizing` may go away after the call, and later changes to
// it do not show.
void AddSizing(Registry& registry, const Sizing& sizing) {
    auto usable = static_cast<double>(sizing.usable_processors);
    auto loops = static_cast<double>(sizing.event_loops);
    registry.AddGaugeFn("quarn_usable_processors",
                        "Processors the process may use: its affinity mask, bounded by its cgroup "
                        "CPU quota.",
                        {}, {}, [usable] { return usable; });
    registry.AddGaugeFn("quarn_event_loops", "Event loops serving the API, one thread each.", {},
                        {}, [loops] { return loops; });
}

void AddProcessMetrics(Registry& registry, const BuildInfo& build) {
    registry.AddCounterFn("process_cpu_seconds_total",
                          "Total user and system CPU time spent in seconds.", {}, {}, cpuSeconds);
    registry.AddGaugeFn("process_max_fds", "Maximum number of open file descriptors.", {}, {},
                        maxDescriptors);
    registry.AddGaugeFn("process_resident_memory_bytes", "Resident memory size in bytes.", {}, {},
                        residentBytes);
    registry.AddGaugeFn("process_open_fds", "Number of open file descriptors.", {}, {},
                        openDescriptors);
    // The start does not move; read once rather than at every scrape.
    double started = startTimeSeconds();
    registry.AddGaugeFn("process_start_time_seconds",
                        "Start time of the process since the Unix epoch in seconds.", {}, {},
                        [started] { return started; });
    // The information is in the labels, copied from `build`; the constant 1 merely gives the
    // series a value.
    registry.AddGaugeFn("quarn_build_info", "The running build; the value is always 1.",
                        {"version", "commit"}, {build.version, build.commit}, [] { return 1.0; });
}

}  // namespace metrics
