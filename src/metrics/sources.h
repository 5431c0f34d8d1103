#pragma once

// Figures that other parts of the process keep, read at each scrape. Every reader is optional:
// one left empty adds no series, so a pool that does not count something is not shown as 0.

#include <cstddef>
#include <string>
#include <string_view>

#include "metrics/registry.h"

namespace metrics {

// A pool of database connections ("mysql", "redis").
struct PoolReaders {
    ReadFn open;                // open connections, idle or in use
    ReadFn in_use;              // lent to a caller
    ReadFn idle;                // open and free
    ReadFn waiters;             // callers waiting for a connection right now
    ReadFn wait_seconds_total;  // time callers have spent waiting, all added up
    ReadFn retries_total;       // operations run once more after a lost connection or a deadlock
    ReadFn dropped_total;       // connections given back spent: cut by the server or the network
    ReadFn timeouts_total;      // reads, writes and connects that ran out of time
};
void AddPoolReaders(Registry& registry, std::string_view pool, PoolReaders readers);
// The histogram of how long each caller that queued for a connection of `pool` waited.
Histogram& AddPoolWaits(Registry& registry, std::string_view pool);
// The counters of `pool`'s failed operations, one series per kind of failure.
CounterFamily& AddPoolErrors(Registry& registry);

struct BcryptReaders {
    ReadFn queued;  // hashes waiting for a thread
    ReadFn busy;    // threads hashing now
};
void AddBcryptReaders(Registry& registry, BcryptReaders readers);

// What the login path counts: refusals by each attempt limit, logins shed for the length of the
// hashing queue, limits that Redis could not answer, and how long hashes waited for a thread.
struct LoginMetrics {
    Counter& limited_address;
    Counter& limited_name;
    Counter& shed;
    Counter& limit_errors;
    Histogram& hash_wait;
};
LoginMetrics AddLoginMetrics(Registry& registry);

// How the process sized itself at start; neither figure changes while it runs.
struct Sizing {
    unsigned usable_processors = 0;  // the affinity mask, bounded by the cgroup CPU quota
    std::size_t event_loops = 0;
};
void AddSizing(Registry& registry, const Sizing& sizing);

struct BuildInfo {
    std::string version;
    std::string commit;
};

// CPU time, resident memory, open and most descriptors and start time of this process, read at
// each scrape, and the build as a series of value 1 labelled with its version and commit.
void AddProcessMetrics(Registry& registry, const BuildInfo& build);

// The one series of how late the event loops run the tasks posted to them.
Histogram& AddLoopLag(Registry& registry);

}  // namespace metrics
