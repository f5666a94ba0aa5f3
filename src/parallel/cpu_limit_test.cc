/*
 * Checks the cgroup quota parsers and the search for the process's own CPU quota against fixed
 * texts, without touching the real /proc or /sys. CpuMaxLimit and CfsQuotaLimit are fed single
 * file texts. CgroupCpuLimit is fed a map of path to content through ReaderOf, so each case
 * describes a whole machine's relevant files. ParallelWorkers runs against the real machine and is
 * only bounded below.
 */
#include "parallel/cpu_limit.h"

#include <gtest/gtest.h>

#include <map>

namespace tolvex::parallel {
namespace {

// Each row pairs a cpu.max text with the expected count. For example, "250000 100000" gives 2.5,
// and only the whole part 2 is kept. A malformed text of any kind gives nothing rather than a
// guess.
TEST(CpuLimitTest, CpuMaxTexts) {
  struct Case {
    const char* text;
    std::optional<int> want;
    // Printed with a failed expectation, so the failing row can be found among the cases.
    const char* why;
  } cases[] = {
      {"max 100000\n", std::nullopt, "no quota"},
      {"200000 100000\n", 2, "two processors"},
      {"250000 100000\n", 2, "whole part only"},
      {"50000 100000\n", 1, "below one processor still one"},
      {"400000 100000", 4, "no trailing newline"},
      {"", std::nullopt, "empty"},
      {"200000\n", std::nullopt, "no period"},
      {"200000 0\n", std::nullopt, "zero period"},
      {"-5 100000\n", std::nullopt, "negative quota"},
      {"2x0000 100000\n", std::nullopt, "not a number"},
      {"200000 100000 7\n", std::nullopt, "extra field"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CpuMaxLimit(c.text), c.want) << c.why;
  }
}

// Both v1 texts carry a trailing newline, as the kernel files do. For example, "150000" over
// "100000" is 1.5, which gives 1.
TEST(CpuLimitTest, CfsQuotaTexts) {
  struct Case {
    const char* quota;
    const char* period;
    std::optional<int> want;
    const char* why;
  } cases[] = {
      {"-1\n", "100000\n", std::nullopt, "no quota"},
      {"300000\n", "100000\n", 3, "three processors"},
      {"150000\n", "100000\n", 1, "whole part only"},
      {"20000\n", "100000\n", 1, "below one processor still one"},
      {"100000\n", "0\n", std::nullopt, "zero period"},
      {"abc\n", "100000\n", std::nullopt, "not a number"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CfsQuotaLimit(c.quota, c.period), c.want) << c.why;
  }
}

using Files = std::map<std::string, std::string>;

// The lambda keeps a reference to files, so the map must outlive every call to the reader. Any
// path missing from the map reads as nothing, like an unreadable file.
TextReader ReaderOf(const Files& files) {
  return [&files](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

// One cgroup2 mount at /sys/fs/cgroup whose root field is "/". A cgroup path such as
// /user.slice/app therefore maps to /sys/fs/cgroup/user.slice/app.
constexpr char kV2Mount[] =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// A hybrid layout: a tmpfs, a v1 hierarchy whose super options list cpu and cpuacct, a memory
// hierarchy, and an empty cgroup2 tree at /sys/fs/cgroup/unified.
constexpr char kV1Mounts[] =
    "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "32 31 0:29 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"
    "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";

// For example, in "smallest quota wins", /a/b allows 6 and /a allows 9, so 6 is expected. When the
// mount root equals the process's cgroup path, the quota file sits at the mount point itself.
// "\040" in mountinfo stands for a space in the mount point. The cpu-alone case expects nothing,
// because only the cpu hierarchy's -1 quotas count and the cpuacct files are ignored. Without
// /proc/self/cgroup nothing is expected, even though a root cpu.max exists.
TEST(CpuLimitTest, FindsQuotaOfTheProcessCgroup) {
  struct Case {
    // Each path maps to the full text that the reader returns for it.
    Files files;
    std::optional<int> want;
    const char* why;
  } cases[] = {
      {{{"/proc/self/cgroup", "0::/user.slice/app\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/user.slice/app/cpu.max", "300000 100000\n"}},
       3,
       "v2 quota of the own cgroup"},
      {{{"/proc/self/cgroup", "0::/user.slice/app\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/user.slice/app/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "200000 100000\n"}},
       2,
       "v2 quota of a parent applies"},
      {{{"/proc/self/cgroup", "0::/a/b\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/a/b/cpu.max", "600000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "900000 100000\n"}},
       6,
       "v2 smallest quota wins"},
      {{{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       std::nullopt,
       "v2 without quota"},
      {{{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "150000 100000\n"}},
       1,
       "v2 namespaced container sees its cgroup as the root"},
      {{{"/proc/self/cgroup", "0::/kubepods/pod1/c1\n"},
        {"/proc/self/mountinfo",
         "30 23 0:26 /kubepods/pod1/c1 /sys/fs/cgroup ro - cgroup2 cgroup2 "
         "rw\n"},
        {"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       4,
       "v2 mount rooted at the process cgroup"},
      {{{"/proc/self/cgroup",
         "4:memory:/docker/x\n3:cpu,cpuacct:/docker/x\n0::/docker/x\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/x/cpu.cfs_period_us", "100000\n"}},
       2,
       "v1 with the hybrid unified hierarchy holding no cpu.max"},
      {{{"/proc/self/cgroup", "2:cpuacct:/\n1:cpu:/job\n"},
        {"/proc/self/mountinfo",
         "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
         "33 31 0:30 / /sys/fs/cgroup/cpuacct rw - cgroup cgroup "
         "rw,cpuacct\n"},
        {"/sys/fs/cgroup/cpu/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/job/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/job/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt,
       "v1 cpu mounted alone, no quota; cpuacct is not cpu"},
      {{{"/proc/self/cgroup", "3:cpu,cpuacct:/docker/x\n"},
        {"/proc/self/mountinfo",
         "32 31 0:29 /docker/x /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup "
         "rw,cpu,cpuacct\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1,
       "v1 container without cgroup namespace"},
      {{{"/proc/self/cgroup", "0::/a b\n"},
        {"/proc/self/mountinfo",
         "30 23 0:26 / /mnt/cg\\040v2 rw - cgroup2 cgroup2 rw\n"},
        {"/mnt/cg v2/a b/cpu.max", "200000 100000\n"}},
       2,
       "escaped mount point"},
      {{{"/proc/self/cgroup", "0::/a\n"},
        {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3,
       "no mountinfo: the usual mount place"},
      {{{"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/cpu.max", "300000 100000\n"}},
       std::nullopt,
       "no cgroup file"},
      {{{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/a/cpu.max", "garbage\n"}},
       std::nullopt,
       "unreadable quota"},
  };
  // A fresh reader is built per case, over that case's own map.
  for (const Case& c : cases) {
    EXPECT_EQ(CgroupCpuLimit(ReaderOf(c.files)), c.want) << c.why;
  }
}

// The real value depends on the host's quota and affinity mask, so only the lower bound can be
// checked.
TEST(CpuLimitTest, ParallelWorkersIsAtLeastOne) {
  EXPECT_GE(ParallelWorkers(), 1);
}

}  // namespace
}  // namespace tolvex::parallel
