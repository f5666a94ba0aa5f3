/*
 * Works out how many worker threads to run: the CPUs in the process's affinity mask, lowered by
 * any CPU quota of the cgroups the process sits in. CgroupCpuLimit takes the v2 path and the path
 * of the v1 cpu controller from /proc/self/cgroup, and finds their mounts in /proc/self/mountinfo.
 * It then reads the quota files in every directory from the mount down to the cgroup and keeps the
 * smallest limit. Every file read goes through the TextReader, so the parsing can be fed text
 * directly.
 */
#include "parallel/cpu_limit.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/file.h"

namespace tolvex::parallel {
namespace {

// Always yields at least one part; "a,,b" gives "a", "", "b", and an empty text gives one empty
// part.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = text.find(sep);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' ||
                        s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The whole text must be the number: "100 " or "" give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int> Limit(std::optional<int64_t> quota,
                         std::optional<int64_t> period) {
  // Non-positive values mean no limit. Otherwise quota over period is floored and kept at least 1:
  // 400000/100000 gives 4, 150000/100000 gives 1, and 50000/100000 gives 0, which is raised to 1.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<int>(std::clamp<int64_t>(*quota / *period, 1, INT_MAX));
}

// Mount points in mountinfo escape space, tab, newline and backslash as
// three octal digits after a backslash.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three characters after the backslash; "\040" becomes a space, and anything not octal
    // is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool octal = true;
      for (size_t j = i + 1; j <= i + 3; ++j) {
        if (s[j] < '0' || s[j] > '7') octal = false;
        v = v * 8 + (s[j] - '0');
      }
      if (octal) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct Mount {
  std::string root;
  std::string point;
};

// Compared element by element, so "cpu,cpuacct" matches but "cpuset" does not.
bool IsCpuController(std::string_view list) {
  for (std::string_view c : Split(list, ',')) {
    if (c == "cpu") return true;
  }
  return false;
}

// The cgroup2 mount and the cgroup v1 mount that holds the cpu controller.
void FindMounts(std::string_view mountinfo, std::optional<Mount>& v2,
                std::optional<Mount>& v1) {
  for (std::string_view line : Split(mountinfo, '\n')) {
    std::vector<std::string_view> f = Split(line, ' ');
    auto sep = std::find(f.begin(), f.end(), "-");
    // Before the "-" separator, fields 3 and 4 are the mount's root and mount point; after it come
    // the type, the source and the super options, where a v1 mount lists its controllers. Lines
    // too short for these are skipped.
    if (sep == f.end() || f.end() - sep < 4 || sep - f.begin() < 5) continue;
    std::string_view type = sep[1];
    Mount m{Unescape(f[3]), Unescape(f[4])};
    // The first mount of each kind wins.
    if (type == "cgroup2" && !v2) v2 = m;
    if (type == "cgroup" && !v1 && IsCpuController(sep[3])) v1 = m;
  }
}

// The directories from the process's cgroup up to the root of the mount.
std::vector<std::string> CgroupDirs(const Mount& m, std::string_view path) {
  std::string_view rel = path;
  std::string_view root = TrimEnd(m.root);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  // A prefix must end at a '/' boundary, so root "/a" does not claim path "/ab".
  if (rel.substr(0, root.size()) == root &&
      (rel.size() == root.size() || rel[root.size()] == '/')) {
    rel.remove_prefix(root.size());
  } else {
    // The cgroup lies outside what is mounted here: only the mount's own
    // directory can be read.
    rel = {};
  }
  std::string base = m.point;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::vector<std::string> dirs;
  std::string dir = base;
  std::vector<std::string_view> parts;
  for (std::string_view p : Split(rel, '/')) {
    if (!p.empty()) parts.push_back(p);
  }
  // With root "/" and path "/a/b" mounted at "/sys/fs/cgroup", this yields "/sys/fs/cgroup",
  // "/sys/fs/cgroup/a" and "/sys/fs/cgroup/a/b".
  dirs.push_back(base);
  for (std::string_view p : parts) {
    dir += "/";
    dir += p;
    dirs.push_back(dir);
  }
  return dirs;
}

void Lower(std::optional<int>& best, std::optional<int> v) {
  // Keeps the smaller value, so the tightest quota on any level wins; a missing value leaves best
  // as it was.
  if (v && (!best || *v < *best)) best = v;
}

}  // namespace

std::optional<int> CpuMaxLimit(std::string_view cpu_max) {
  std::vector<std::string_view> f = Split(TrimEnd(cpu_max), ' ');
  // "max 100000" sets no limit; "200000 100000" gives 2.
  if (f.size() != 2 || f[0] == "max") return std::nullopt;
  return Limit(ParseInt(f[0]), ParseInt(f[1]));
}

std::optional<int> CfsQuotaLimit(std::string_view quota,
                                 std::string_view period) {
  return Limit(ParseInt(TrimEnd(quota)), ParseInt(TrimEnd(period)));
}

std::optional<int> CgroupCpuLimit(const TextReader& read) {
  std::optional<std::string> cgroup = read("/proc/self/cgroup");
  // Without the cgroup file, no limit is reported.
  if (!cgroup) return std::nullopt;
  std::optional<std::string_view> v2_path, v1_path;
  for (std::string_view line : Split(*cgroup, '\n')) {
    // "hierarchy-id:controllers:path"; the path may itself hold colons.
    size_t a = line.find(':');
    size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view id = line.substr(0, a);
    std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string_view path = line.substr(b + 1);
    // The v2 entry is the "0::path" line.
    if (id == "0" && controllers.empty()) v2_path = path;
    if (IsCpuController(controllers)) v1_path = path;
  }

  std::optional<Mount> v2_mount, v1_mount;
  if (std::optional<std::string> info = read("/proc/self/mountinfo")) {
    FindMounts(*info, v2_mount, v1_mount);
  } else {
    // Without mountinfo, the usual mount points with root "/" are assumed.
    v2_mount = Mount{"/", "/sys/fs/cgroup"};
    v1_mount = Mount{"/", "/sys/fs/cgroup/cpu"};
  }

  std::optional<int> best;
  if (v2_path && v2_mount) {
    // A quota set on any ancestor counts, so each level from the mount down is read.
    for (const std::string& dir : CgroupDirs(*v2_mount, *v2_path)) {
      if (std::optional<std::string> max = read(dir + "/cpu.max")) {
        Lower(best, CpuMaxLimit(*max));
      }
    }
  }
  if (v1_path && v1_mount) {
    for (const std::string& dir : CgroupDirs(*v1_mount, *v1_path)) {
      std::optional<std::string> quota = read(dir + "/cpu.cfs_quota_us");
      std::optional<std::string> period = read(dir + "/cpu.cfs_period_us");
      // A v1 level counts only when both files can be read.
      if (quota && period) Lower(best, CfsQuotaLimit(*quota, *period));
    }
  }
  return best;
}

namespace {

int AffinityCpus() {
  // The mask may be wider than a cpu_set_t on very large machines.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    int rc = sched_getaffinity(0, bytes, set);
    int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (errno != EINVAL) break;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

int ParallelWorkers() {
  // At least 1, since hardware_concurrency may report 0.
  int cpus = std::max(AffinityCpus(), 1);
  std::optional<int> quota =
      CgroupCpuLimit([](const std::string& path) -> std::optional<std::string> {
        StatusOr<Bytes> text = ReadWholeFile(path);
        if (!text.ok()) return std::nullopt;
        return ToString(*text);
      });
  // A quota only lowers the CPU count, never raises it.
  return quota ? std::min(*quota, cpus) : cpus;
}

}  // namespace tolvex::parallel
