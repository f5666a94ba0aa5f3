#ifndef TOLVEX_SHA256_CACHE_PROBE_H_
#define TOLVEX_SHA256_CACHE_PROBE_H_

#include <cstdint>
#include <optional>

namespace tolvex::sha256 {

// How the page cache of a file is looked at.
enum class CacheProbe {
  kAuto,       // cachestat(2), else mincore(2)
  kCachestat,  // cachestat(2) only (Linux 6.5 and later)
  kMincore,    // mincore(2) over a read-only mapping that is never touched
  kNone,       // not at all
};

// What a probe found: of probed bytes of the range, cached were in the page
// cache; used names the probe that answered.
struct CacheState {
  CacheProbe used = CacheProbe::kNone;
  int64_t probed = 0;
  int64_t cached = 0;
};

// How much of [offset, offset + length) of the open file fd is in the page
// cache, by probe. cachestat counts every page of the range; mincore samples
// at most 64 windows of 1 MiB spread over it. Nothing when the kernel lacks
// the call, refuses it, or the range is empty. The kernel hides the cache of
// a file that the process may neither write nor owns: cachestat refuses it
// and mincore calls every page cached. Reads no byte of the file and moves
// no file position; any thread may call it.
std::optional<CacheState> ProbeCache(int fd, int64_t offset, int64_t length,
                                     CacheProbe probe);

}  // namespace tolvex::sha256

#endif  // TOLVEX_SHA256_CACHE_PROBE_H_
