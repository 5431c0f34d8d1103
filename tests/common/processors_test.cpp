/*
 * Checks how the number of usable processors follows from the CPU affinity and the cgroup CPU
 * quotas. In the table test each row carries its own small file system as a map from path to
 * content, and CountProcessors reads it through a lookup function, so the result does not depend
 * on the host. The rows cover both cgroup versions, nested groups, container mounts, and missing
 * or malformed files. The last test uses the real machine, so it checks only how the results
 * relate to one another.
 */
#include "common/processors.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace common {
namespace {

using Files = std::map<std::string, std::string>;

// A host with only the unified hierarchy, mounted where systemd puts it.
const char kUnifiedMounts[] =
    "25 30 0:22 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
// A hybrid host: v1 controllers beside a unified hierarchy that holds none.
const char kHybridMounts[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:5 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "38 36 0:34 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The cpu limit belongs to the "cpu,cpuacct" line. The cpuset line comes first and its name also
// starts with "cpu", but it is a different controller; the "0::" line is the unified hierarchy,
// which has no controllers on this host.
const char kHybridCgroups[] = "3:cpuset:/\n2:cpu,cpuacct:/\n0::/\n";

// A cgroup's limit also binds the groups below it, so the rows put quotas at different levels and
// expect the smallest. With 200000 per 100000 on /a/b and 500000 per 100000 on /a, the quotas are
// 2 and 5, and 2 wins. In the pod1 row the process's own group says max, and the limit of 3 is
// found one level up.
TEST(Processors, AffinityIsBoundedByTheTightestCgroupQuota) {
    struct Case {
        const char* label;
        unsigned affinity;
        // A path not listed here reads as a missing file, so an empty map stands for a host where
        // nothing can be read.
        Files files;
        // The smaller of affinity and quota, and at least 1.
        unsigned want_count;
        // The quota in whole processors, or nullopt without a usable limit. It is reported even
        // when it does not bind: with affinity 1 and 200000 per 100000 it is 2 while the count
        // stays 1.
        std::optional<unsigned> want_quota;
        // Names the cgroup that set the limit by its path in /proc/self/cgroup, not by where it is
        // mounted. The docker row reads its files directly under /sys/fs/cgroup/cpu, because the
        // mount's root is /docker/abc itself, yet reports /docker/abc.
        std::string want_source;
    };
    // Quota divided by period is rounded up: 150000 per 100000 is 1.5 and gives 2, and 50000 per
    // 100000 is 0.5 and gives 1. Malformed input counts as no limit, never as zero or a partial
    // number: a missing period, a minus sign, a zero period, "1.5e5" and "0x186a0" all leave the
    // affinity as the count.
    const Case cases[] = {
        {"v2 no limit",
         8,
         {{"/proc/self/cgroup", "0::/app\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/app/cpu.max", "max 100000\n"}},
         8,
         std::nullopt,
         "affinity 8, no cgroup quota"},
        {"v2 one and a half processors round up",
         8,
         {{"/proc/self/cgroup", "0::/app\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
         2,
         2,
         "affinity 8, cgroup v2 quota 2 in /app"},
        {"v2 half a processor is still one",
         8,
         {{"/proc/self/cgroup", "0::/app\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/app/cpu.max", "50000 100000\n"}},
         1,
         1,
         "affinity 8, cgroup v2 quota 1 in /app"},
        {"v2 quota above the affinity",
         1,
         {{"/proc/self/cgroup", "0::/app\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
         1,
         2,
         "affinity 1, cgroup v2 quota 2 in /app"},
        {"v2 limit on a parent only, mountinfo unreadable",
         16,
         {{"/proc/self/cgroup", "0::/kubepods/pod1/ctr\n"},
          {"/sys/fs/cgroup/kubepods/pod1/ctr/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/kubepods/pod1/cpu.max", "300000 100000\n"},
          {"/sys/fs/cgroup/kubepods/cpu.max", "max 100000\n"}},
         3,
         3,
         "affinity 16, cgroup v2 quota 3 in /kubepods/pod1"},
        {"v2 child tighter than its parent",
         16,
         {{"/proc/self/cgroup", "0::/a/b\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/a/b/cpu.max", "200000 100000\n"},
          {"/sys/fs/cgroup/a/cpu.max", "500000 100000\n"}},
         2,
         2,
         "affinity 16, cgroup v2 quota 2 in /a/b"},
        {"v2 in a cgroup namespace: the mount's top is our own cgroup",
         16,
         {{"/proc/self/cgroup", "0::/\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
         4,
         4,
         "affinity 16, cgroup v2 quota 4 in /"},
        {"v1 quota -1",
         6,
         {{"/proc/self/cgroup", kHybridCgroups},
          {"/proc/self/mountinfo", kHybridMounts},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         6,
         std::nullopt,
         "affinity 6, no cgroup quota"},
        {"v1 quota 150000 per 100000",
         6,
         {{"/proc/self/cgroup", kHybridCgroups},
          {"/proc/self/mountinfo", kHybridMounts},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "150000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         2,
         2,
         "affinity 6, cgroup v1 quota 2 in /"},
        {"v1 container whose mount root is its own cgroup",
         6,
         {{"/proc/self/cgroup", "5:cpuacct,cpu:/docker/abc\n0::/\n"},
          {"/proc/self/mountinfo",
           "40 36 0:33 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpuacct,cpu\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         3,
         3,
         "affinity 6, cgroup v1 quota 3 in /docker/abc"},
        {"v1 limit on a parent seen through the host's mount",
         6,
         {{"/proc/self/cgroup", "2:cpu,cpuacct:/system.slice/quarn.service\n"},
          {"/proc/self/mountinfo", kHybridMounts},
          {"/sys/fs/cgroup/cpu,cpuacct/system.slice/quarn.service/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/system.slice/quarn.service/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/system.slice/cpu.cfs_quota_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/system.slice/cpu.cfs_period_us", "100000\n"}},
         1,
         1,
         "affinity 6, cgroup v1 quota 1 in /system.slice"},
        {"missing files", 5, {}, 5, std::nullopt, "affinity 5, no cgroup quota"},
        {"cgroup listed, limit files missing",
         5,
         {{"/proc/self/cgroup", kHybridCgroups}, {"/proc/self/mountinfo", kHybridMounts}},
         5,
         std::nullopt,
         "affinity 5, no cgroup quota"},
        {"garbage in cpu.max",
         5,
         {{"/proc/self/cgroup", "0::/app\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/app/cpu.max", "two processors please"}},
         5,
         std::nullopt,
         "affinity 5, no cgroup quota"},
        {"cpu.max without a period, a signed quota above, a zero period at the top",
         5,
         {{"/proc/self/cgroup", "0::/a/b\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/a/b/cpu.max", "150000"},
          {"/sys/fs/cgroup/a/cpu.max", "-150000 100000"},
          {"/sys/fs/cgroup/cpu.max", "150000 0"}},
         5,
         std::nullopt,
         "affinity 5, no cgroup quota"},
        {"garbage in the v1 files and in /proc/self/cgroup",
         5,
         {{"/proc/self/cgroup", "nonsense\n2:cpu:/x\n"},
          {"/proc/self/mountinfo", "nonsense\n37 36 0:33 / /c rw - cgroup cgroup rw,cpu\n"},
          {"/c/x/cpu.cfs_quota_us", "1.5e5"},
          {"/c/x/cpu.cfs_period_us", "100000"},
          {"/c/cpu.cfs_quota_us", "150000"},
          {"/c/cpu.cfs_period_us", "0x186a0"}},
         5,
         std::nullopt,
         "affinity 5, no cgroup quota"},
        {"an affinity of 0 is still one processor",
         0,
         {},
         1,
         std::nullopt,
         "affinity 1, no cgroup quota"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Paths must match a key exactly. For the root cgroup "/" a doubled slash before cpu.max
        // would find nothing, and the row expecting 4 would fail. The lambda refers to the current
        // row, so it must not be used after this iteration.
        auto read = [&](const std::string& path) -> std::optional<std::string> {
            auto it = c.files.find(path);
            if (it == c.files.end()) return std::nullopt;
            return it->second;
        };
        ProcessorCount got = CountProcessors(c.affinity, read);
        EXPECT_EQ(got.count, c.want_count);
        // An affinity of 0 is raised to 1 in the reported affinity as well, not only in the count.
        EXPECT_EQ(got.affinity, std::max(1U, c.affinity));
        EXPECT_EQ(got.quota, c.want_quota);
        // Compared as a whole, so a change to the wording of the source text has to be made in the
        // rows too.
        EXPECT_EQ(got.source, c.want_source);
    }
}

// Whatever machine runs this, the process's count is within its affinity mask.
TEST(Processors, TheLiveCountIsWithinTheAffinityMask) {
    const ProcessorCount& live = UsableProcessors();
    EXPECT_GE(live.count, 1U);
    // Only an upper bound, because a cgroup quota on the machine running the test may lower the
    // count.
    EXPECT_LE(live.count, AffinityProcessors());
    EXPECT_EQ(live.affinity, AffinityProcessors());
    // The comma and space close the number, so "affinity 1" cannot match inside "affinity 16". The
    // rest of the text depends on the machine's quota and is left unchecked.
    EXPECT_NE(live.source.find("affinity " + std::to_string(live.affinity) + ", "),
              std::string::npos)
        << live.source;
}

}  // namespace
}  // namespace common
