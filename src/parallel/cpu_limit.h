#ifndef TOLVEX_PARALLEL_CPU_LIMIT_H_
#define TOLVEX_PARALLEL_CPU_LIMIT_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::parallel {

// Gives the whole text of the file at path, or nothing when it cannot be
// read.
using TextReader =
    std::function<std::optional<std::string>(const std::string& path)>;

// The processors that a cgroup v2 "cpu.max" text allows: the whole part of
// quota / period, at least 1; nothing for "max" or an unreadable text.
std::optional<int> CpuMaxLimit(std::string_view cpu_max);

// The same for the cgroup v1 texts of "cpu.cfs_quota_us" and
// "cpu.cfs_period_us"; a quota of -1 means none.
std::optional<int> CfsQuotaLimit(std::string_view quota,
                                 std::string_view period);

// The processors that the control-group CPU quota of this process allows,
// found through the texts of /proc/self/cgroup and /proc/self/mountinfo
// (given by read) and the quota files of the process's cgroup and of its
// ancestors in the same hierarchy (the smallest quota wins). Nothing when no
// quota is set or none can be read.
std::optional<int> CgroupCpuLimit(const TextReader& read);

// The number of threads parallel work may use: the cgroup quota, never more
// than the processors in this process's affinity mask; at least 1.
int ParallelWorkers();

}  // namespace tolvex::parallel

#endif  // TOLVEX_PARALLEL_CPU_LIMIT_H_
