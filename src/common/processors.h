#pragma once

// How many processors this process may really use. The machine's count overstates it under a
// taskset or a cpuset, and under a container's CPU limit, where threads beyond the quota only
// queue for the same share of time and every default sized from them is too large.

#include <optional>
#include <string>

#include "common/function_ref.h"

namespace common {

struct ProcessorCount {
    unsigned count = 1;             // usable: the affinity bounded by the quota, never below 1
    unsigned affinity = 1;          // processors of the affinity mask
    std::optional<unsigned> quota;  // the tightest cgroup CPU quota in whole processors, rounded up
    std::string source;             // for operators: "affinity 15, cgroup v2 quota 4 in /a"
};

// A whole file's text; nullopt when it cannot be read.
using ReadTextFn = FunctionRef<std::optional<std::string>(const std::string& path)>;

// Bounds `affinity` by the CPU quotas of the process's cgroup and of every cgroup above it,
// found through /proc/self/cgroup and /proc/self/mountinfo as `read` gives them. A file that is
// missing or cannot be understood sets no bound.
ProcessorCount CountProcessors(unsigned affinity, ReadTextFn read);

// Processors in the calling thread's affinity mask, read now; at least 1.
unsigned AffinityProcessors();

// This process's count, worked out at the first call (affinity as the calling thread has it
// then) and kept for every later one, from any thread.
const ProcessorCount& UsableProcessors();

}  // namespace common
