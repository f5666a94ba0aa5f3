#include "sha256/cache_probe.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

// The C library of Debian 12 predates cachestat(2); its number is the same
// on every architecture that shares the generic table of new system calls.
#if !defined(__NR_cachestat) &&                                          \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
     defined(__arm__) || defined(__riscv) || defined(__powerpc__) ||     \
     defined(__s390__) || defined(__loongarch__))
#define __NR_cachestat 451
#endif

namespace tolvex::sha256 {
namespace {

// The kernel's own layouts (include/uapi/linux/mman.h).
struct CachestatRange {
  uint64_t off;
  uint64_t len;
};
struct Cachestat {
  uint64_t nr_cache;
  uint64_t nr_dirty;
  uint64_t nr_writeback;
  uint64_t nr_evicted;
  uint64_t nr_recently_evicted;
};

constexpr int64_t kWindow = 1 << 20;
constexpr int64_t kWindows = 64;

int64_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? page : 4096;
}

std::optional<CacheState> ByCachestat(int fd, int64_t offset, int64_t length) {
#ifdef __NR_cachestat
  const int64_t page = PageSize();
  const int64_t first = offset / page * page;
  const int64_t end = (offset + length + page - 1) / page * page;
  CachestatRange range{static_cast<uint64_t>(first),
                       static_cast<uint64_t>(end - first)};
  Cachestat stat{};
  if (::syscall(__NR_cachestat, fd, &range, &stat, 0) != 0) return {};
  CacheState state;
  state.used = CacheProbe::kCachestat;
  state.probed = end - first;
  state.cached = std::min<int64_t>(static_cast<int64_t>(stat.nr_cache) * page,
                                   state.probed);
  return state;
#else
  (void)fd;
  (void)offset;
  (void)length;
  return {};
#endif
}

std::optional<CacheState> ByMincore(int fd, int64_t offset, int64_t length) {
  const int64_t page = PageSize();
  const int64_t first = offset / page * page;
  const int64_t span = (offset + length + page - 1) / page * page - first;
  const int64_t window = std::min(kWindow, span);
  const int64_t pages = window / page;
  const int64_t windows = std::min(kWindows, (span + window - 1) / window);
  unsigned char vec[kWindow / 512];
  if (pages > static_cast<int64_t>(sizeof(vec))) return {};
  CacheState state;
  state.used = CacheProbe::kMincore;
  for (int64_t w = 0; w < windows; ++w) {
    // Windows spread evenly from the start to the end of the range, each
    // mapped on its own so that a large device needs no large mapping.
    int64_t at = windows > 1 ? (span - window) / (windows - 1) * w : 0;
    at = at / page * page;
    // Never touched, so mapping it reads nothing and the probe does not
    // change what it looks at.
    void* map = ::mmap(nullptr, static_cast<size_t>(window), PROT_READ,
                       MAP_SHARED, fd, first + at);
    if (map == MAP_FAILED) return {};
    const int result = ::mincore(map, static_cast<size_t>(window), vec);
    ::munmap(map, static_cast<size_t>(window));
    if (result != 0) return {};
    for (int64_t i = 0; i < pages; ++i) {
      if (vec[i] & 1) state.cached += page;
    }
    state.probed += window;
  }
  return state;
}

}  // namespace

std::optional<CacheState> ProbeCache(int fd, int64_t offset, int64_t length,
                                     CacheProbe probe) {
  if (length <= 0 || offset < 0) return {};
  switch (probe) {
    case CacheProbe::kAuto: {
      std::optional<CacheState> state = ByCachestat(fd, offset, length);
      if (state) return state;
      return ByMincore(fd, offset, length);
    }
    case CacheProbe::kCachestat:
      return ByCachestat(fd, offset, length);
    case CacheProbe::kMincore:
      return ByMincore(fd, offset, length);
    case CacheProbe::kNone:
      break;
  }
  return {};
}

}  // namespace tolvex::sha256
