#include "common/processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace common {
namespace {

constexpr char kProcCgroup[] = "/proc/self/cgroup";
constexpr char kMountInfo[] = "/proc/self/mountinfo";
// Where the unified hierarchy lives when mountinfo cannot be read or names none.
constexpr char kDefaultUnifiedMount[] = "/sys/fs/cgroup";

// A thread's affinity mask can be asked for with a set at least as large as the kernel's; the
// kernel refuses a smaller one with EINVAL, so the set doubles until it fits.
constexpr int kFirstSetSize = 1024;
constexpr int kLargestSetSize = 1 << 22;

std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        std::size_t end = std::min(text.find(sep), text.size());
        if (end > 0) parts.push_back(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return parts;
}

bool listHas(std::string_view list, std::string_view item) {
    std::vector<std::string_view> items = split(list, ',');
    return std::find(items.begin(), items.end(), item) != items.end();
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Decimal digits that fit 64 bits; a sign, blanks or anything else is no count.
std::optional<std::uint64_t> parseCount(std::string_view text) {
    std::uint64_t n = 0;
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, n);
    if (text.empty() || ec != std::errc() || stop != end) return std::nullopt;
    return n;
}

// Quota time per period as processors, rounded up: a quota of one and a half processors still
// keeps a second thread busy for part of every period.
std::optional<unsigned> wholeProcessors(std::optional<std::uint64_t> quota,
                                        std::optional<std::uint64_t> period) {
    if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
    std::uint64_t n = *quota / *period + (*quota % *period != 0 ? 1 : 0);
    return static_cast<unsigned>(std::min<std::uint64_t>(n, std::numeric_limits<unsigned>::max()));
}

// cpu.max: "QUOTA PERIOD" in microseconds; "max PERIOD" is no limit.
std::optional<unsigned> parseCpuMax(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::vector<std::string_view> words = split(trim(*text), ' ');
    if (words.size() != 2) return std::nullopt;
    return wholeProcessors(parseCount(words[0]), parseCount(words[1]));
}

// cpu.cfs_quota_us and cpu.cfs_period_us; a quota of -1 is no limit, and parses as no count.
std::optional<unsigned> parseCfs(const std::optional<std::string>& quota,
                                 const std::optional<std::string>& period) {
    if (!quota || !period) return std::nullopt;
    return wholeProcessors(parseCount(trim(*quota)), parseCount(trim(*period)));
}

// mountinfo writes a blank, tab, newline or backslash in a path as \ooo.
std::string unescapeOctal(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool octal = text[i] == '\\' && i + 3 < text.size();
        if (octal) {
            octal = std::all_of(text.begin() + i + 1, text.begin() + i + 4,
                                [](char c) { return c >= '0' && c <= '7'; });
        }
        if (octal) {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                            (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

enum class Hierarchy { kUnified, kCpuController };

struct Mount {
    std::string root;   // the directory of the hierarchy that the mount shows
    std::string point;  // where it shows it
};

// The mounts of the hierarchy, from lines "ID PARENT DEV ROOT POINT OPTIONS [TAGS...] - TYPE
// SOURCE SUPER-OPTIONS".
std::vector<Mount> findMounts(std::string_view mountinfo, Hierarchy which) {
    std::vector<Mount> mounts;
    for (std::string_view line : split(mountinfo, '\n')) {
        std::vector<std::string_view> fields = split(line, ' ');
        // The mount's own options end at field 6; the optional tags after them end at "-".
        auto tags = fields.begin() + std::min<std::ptrdiff_t>(6, std::ssize(fields));
        auto dash = std::find(tags, fields.end(), std::string_view("-"));
        if (fields.end() - dash < 4) continue;
        std::string_view type = dash[1];
        bool ours = which == Hierarchy::kUnified ? type == "cgroup2"
                                                 : type == "cgroup" && listHas(dash[3], "cpu");
        if (ours) mounts.push_back({unescapeOctal(fields[3]), unescapeOctal(fields[4])});
    }
    return mounts;
}

// The process's cgroup in the hierarchy, from lines "ID:CONTROLLERS:PATH": the unified one is
// "0::PATH", a v1 one lists its controllers, among them "cpu".
std::optional<std::string> cgroupPath(std::string_view proc_cgroup, Hierarchy which) {
    for (std::string_view line : split(proc_cgroup, '\n')) {
        std::size_t first = line.find(':');
        std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        std::string_view id = line.substr(0, first);
        std::string_view controllers = line.substr(first + 1, second - first - 1);
        bool ours = which == Hierarchy::kUnified ? id == "0" && controllers.empty()
                                                 : listHas(controllers, "cpu");
        if (ours) return std::string(line.substr(second + 1));
    }
    return std::nullopt;
}

struct Bound {
    unsigned processors;
    std::string cgroup;  // as the hierarchy names it
    Hierarchy hierarchy;
};

std::string withoutTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// A limit on any cgroup above ours holds for ours too, so every directory from our own cgroup
// up to the top one the mount shows is looked at, and the tightest limit is the bound. Inside a
// container the mount usually shows our cgroup as its root, and nothing above it can be seen.
template <class LimitIn>
std::optional<Bound> tightestLimit(const std::vector<Mount>& mounts,
                                   const std::string& path,
                                   Hierarchy hierarchy,
                                   LimitIn limit_in) {
    if (mounts.empty()) return std::nullopt;
    const Mount* mount = &mounts.front();
    std::string below;  // our cgroup under the mount's root
    for (const Mount& m : mounts) {
        std::string root = withoutTrailingSlashes(m.root);
        if (path == root || path.starts_with(root + "/")) {
            mount = &m;
            below = withoutTrailingSlashes(path.substr(root.size()));
            break;
        }
    }
    std::string root = withoutTrailingSlashes(mount->root);
    std::optional<Bound> best;
    for (;;) {
        std::optional<unsigned> limit = limit_in(mount->point + below);
        if (limit && (!best || *limit < best->processors)) {
            std::string cgroup = root + below;
            best = Bound{*limit, cgroup.empty() ? "/" : cgroup, hierarchy};
        }
        if (below.empty()) break;
        below.erase(below.rfind('/'));
    }
    return best;
}

std::optional<Bound> unifiedLimit(std::string_view proc_cgroup,
                                  std::string_view mountinfo,
                                  ReadTextFn read) {
    std::optional<std::string> path = cgroupPath(proc_cgroup, Hierarchy::kUnified);
    if (!path) return std::nullopt;
    std::vector<Mount> mounts = findMounts(mountinfo, Hierarchy::kUnified);
    if (mounts.empty()) mounts.push_back({"/", kDefaultUnifiedMount});
    return tightestLimit(mounts, *path, Hierarchy::kUnified, [&](const std::string& dir) {
        return parseCpuMax(read(dir + "/cpu.max"));
    });
}

std::optional<Bound> cpuControllerLimit(std::string_view proc_cgroup,
                                        std::string_view mountinfo,
                                        ReadTextFn read) {
    std::optional<std::string> path = cgroupPath(proc_cgroup, Hierarchy::kCpuController);
    if (!path) return std::nullopt;
    return tightestLimit(findMounts(mountinfo, Hierarchy::kCpuController), *path,
                         Hierarchy::kCpuController, [&](const std::string& dir) {
                             return parseCfs(read(dir + "/cpu.cfs_quota_us"),
                                             read(dir + "/cpu.cfs_period_us"));
                         });
}

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

struct CpuSetFree {
    void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

}  // namespace

ProcessorCount CountProcessors(unsigned affinity, ReadTextFn read) {
    ProcessorCount out;
    out.affinity = std::max(1U, affinity);
    // A host that mounts both kinds of hierarchy gives the cpu controller to one of them; a
    // limit found in either holds.
    std::optional<Bound> best;
    if (std::optional<std::string> proc_cgroup = read(kProcCgroup)) {
        std::string mountinfo = read(kMountInfo).value_or("");
        best = unifiedLimit(*proc_cgroup, mountinfo, read);
        std::optional<Bound> v1 = cpuControllerLimit(*proc_cgroup, mountinfo, read);
        if (v1 && (!best || v1->processors < best->processors)) best = std::move(v1);
    }
    out.count = best ? std::min(out.affinity, best->processors) : out.affinity;
    out.source = "affinity " + std::to_string(out.affinity) + ", ";
    if (best) {
        out.quota = best->processors;
        out.source +=
            std::string(best->hierarchy == Hierarchy::kUnified ? "cgroup v2" : "cgroup v1") +
            " quota " + std::to_string(best->processors) + " in " + best->cgroup;
    } else {
        out.source += "no cgroup quota";
    }
    return out;
}

unsigned AffinityProcessors() {
    for (int cpus = kFirstSetSize; cpus <= kLargestSetSize; cpus *= 2) {
        std::unique_ptr<cpu_set_t, CpuSetFree> set(CPU_ALLOC(cpus));
        if (!set) break;
        std::size_t size = CPU_ALLOC_SIZE(cpus);
        if (::sched_getaffinity(0, size, set.get()) == 0) {
            return static_cast<unsigned>(std::max(1, CPU_COUNT_S(size, set.get())));
        }
        if (errno != EINVAL) break;
    }
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1U;
}

const ProcessorCount& UsableProcessors() {
    static const ProcessorCount counted = CountProcessors(
        AffinityProcessors(), [](const std::string& path) { return readWholeFile(path); });
    return counted;
}

}  // namespace common
