// Runs the one-pass file digest engine once on a file and prints its wall
// time, for bench/run.sh; or, with --kernels, measures each multi-buffer
// SHA-256 kernel of this CPU on one core beside OpenSSL's one stream.
//
//   tolvex_digest_bench FILE [both|chunk|whole] [--workers N] [--buffers N]
//                       [--segment BYTES] [--kernel auto|avx512|avx2|openssl]
//                       [--read auto|buffered|direct] [--steps N]
//                       [--queue auto|uring|aio]
//   tolvex_digest_bench --kernels

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file.h"
#include "base/page_buffer.h"
#include "sha256/digest_pass.h"
#include "sha256/multi_hasher.h"

namespace {

using tolvex::sha256::Kernel;

int Usage() {
  std::fprintf(stderr,
               "usage: tolvex_digest_bench FILE [both|chunk|whole] "
               "[--workers N] [--buffers N] [--segment BYTES] "
               "[--kernel auto|avx512|avx2|openssl] "
               "[--read auto|buffered|direct] [--steps N] "
               "[--queue auto|uring|aio]\n"
               "       tolvex_digest_bench --kernels\n");
  return 2;
}

// Keeps the report of the pass it observes.
class ReportKeeper : public tolvex::sha256::PassObserver {
 public:
  void Report(const tolvex::sha256::ReadReport& report) override {
    report_ = report;
  }
  const tolvex::sha256::ReadReport& report() const { return report_; }

 private:
  tolvex::sha256::ReadReport report_;
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// Seconds of processor time of the calling thread: on a loaded machine a
// thread's own time counts less of the others' than wall time does.
double ThreadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// MB/s of kernel hashing chunk-sized messages, all its lanes full, on the
// calling thread, by its processor time; best of five runs of about 0.2 s.
double KernelThroughput(Kernel kernel, const tolvex::PageBuffer& data,
                        size_t message) {
  const int lanes = tolvex::sha256::KernelLanes(kernel);
  const size_t groups = data.size() / (message * static_cast<size_t>(lanes));
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    size_t bytes = 0;
    const double start = ThreadSeconds();
    do {
      for (size_t g = 0; g < groups; ++g) {
        tolvex::sha256::MultiHasher hasher(kernel, lanes);
        const uint8_t* lane[16];
        for (int i = 0; i < lanes; ++i) {
          lane[i] = data.data() +
                    (g * static_cast<size_t>(lanes) + static_cast<size_t>(i)) *
                        message;
        }
        tolvex::sha256::Digest out[16];
        if (!hasher.Update(lane, message) || !hasher.Final(out)) return 0;
        bytes += message * static_cast<size_t>(lanes);
      }
    } while (ThreadSeconds() - start < 0.2);
    best = std::max(
        best, static_cast<double>(bytes) / (ThreadSeconds() - start) / 1e6);
  }
  return best;
}

int Kernels() {
  const size_t message = static_cast<size_t>(tolvex::sha256::chunkSize);
  // Aligned as the engine's buffers are.
  tolvex::PageBuffer data = tolvex::PageBuffer::Zeroed(32 * message);
  if (data.data() == nullptr) return 1;
  for (size_t i = 0; i < data.size(); ++i) {
    data.data()[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  }
  const double openssl = KernelThroughput(Kernel::kOneStream, data, message);
  std::printf("kernel openssl lanes 1 MB/s %.0f x-openssl 1.00\n", openssl);
  for (Kernel k : {Kernel::kAvx512, Kernel::kAvx2}) {
    if (!tolvex::sha256::KernelAvailable(k)) {
      std::printf("kernel %s not on this CPU\n", tolvex::sha256::KernelName(k));
      continue;
    }
    const double mbs = KernelThroughput(k, data, message);
    std::printf("kernel %s lanes %d MB/s %.0f x-openssl %.2f\n",
                tolvex::sha256::KernelName(k), tolvex::sha256::KernelLanes(k),
                mbs, mbs / openssl);
  }
  std::printf("chosen %s\n", tolvex::sha256::KernelName(Kernel::kAuto));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--kernels") == 0) return Kernels();
  if (argc < 2) return Usage();
  std::string path = argv[1];
  std::string mode = "both";
  tolvex::sha256::PassTuning tuning;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "both" || a == "chunk" || a == "whole") {
      mode = a;
    } else if (a == "--workers" && i + 1 < argc) {
      tuning.workers = std::atoi(argv[++i]);
    } else if (a == "--buffers" && i + 1 < argc) {
      tuning.buffers_per_worker = std::atoi(argv[++i]);
    } else if (a == "--segment" && i + 1 < argc) {
      // The chunk digest alone reads in segments of this size; one that
      // does not divide a chunk in multiples of 64 falls back to slots.
      tuning.segment = static_cast<size_t>(std::atoll(argv[++i]));
    } else if (a == "--read" && i + 1 < argc) {
      std::string r = argv[++i];
      if (r == "auto") {
        tuning.read = tolvex::sha256::ReadMode::kAuto;
      } else if (r == "buffered") {
        tuning.read = tolvex::sha256::ReadMode::kBuffered;
      } else if (r == "direct") {
        tuning.read = tolvex::sha256::ReadMode::kDirect;
      } else {
        return Usage();
      }
    } else if (a == "--queue" && i + 1 < argc) {
      std::string q = argv[++i];
      if (q == "auto") {
        tuning.queue = tolvex::sha256::QueueKind::kAuto;
      } else if (q == "uring") {
        tuning.queue = tolvex::sha256::QueueKind::kUring;
      } else if (q == "aio") {
        tuning.queue = tolvex::sha256::QueueKind::kAio;
      } else {
        return Usage();
      }
    } else if (a == "--steps" && i + 1 < argc) {
      // Step buffers of each thread with direct reads.
      tuning.direct_steps = std::atoi(argv[++i]);
    } else if (a == "--kernel" && i + 1 < argc) {
      std::string k = argv[++i];
      if (k == "auto") {
        tuning.kernel = Kernel::kAuto;
      } else if (k == "avx512") {
        tuning.kernel = Kernel::kAvx512;
      } else if (k == "avx2") {
        tuning.kernel = Kernel::kAvx2;
      } else if (k == "openssl") {
        tuning.kernel = Kernel::kOneStream;
      } else {
        return Usage();
      }
      if (!tolvex::sha256::KernelAvailable(tuning.kernel)) {
        std::fprintf(stderr, "kernel %s not on this CPU\n", k.c_str());
        return 1;
      }
    } else {
      return Usage();
    }
  }

  auto start = std::chrono::steady_clock::now();
  tolvex::StatusOr<tolvex::File> file = tolvex::File::Open(path);
  if (!file.ok()) {
    std::fprintf(stderr, "%s\n", file.status().message().c_str());
    return 1;
  }
  tolvex::StatusOr<int64_t> size = file->Size();
  if (!size.ok()) {
    std::fprintf(stderr, "%s\n", size.status().message().c_str());
    return 1;
  }
  ReportKeeper observer;
  tolvex::sha256::PassRequest request{.whole = mode != "chunk",
                                      .chunk = mode != "whole"};
  tolvex::StatusOr<tolvex::sha256::FileDigests> d =
      tolvex::sha256::DigestPass(*size, *file, request, tuning, &observer);
  double seconds = Seconds(start);
  const tolvex::sha256::ReadReport& report = observer.report();
  if (!d.ok()) {
    std::fprintf(stderr, "%s\n", d.status().message().c_str());
    return 1;
  }
  std::printf("mode %s\nkernel %s\nwhole %s\nchunk %s\nseconds %.3f\n",
              mode.c_str(), tolvex::sha256::KernelName(tuning.kernel),
              tolvex::HexLower(d->whole).c_str(),
              tolvex::HexLower(d->chunk).c_str(), seconds);
  const char* queue =
      report.queue == tolvex::sha256::QueueKind::kUring ? "io_uring"
      : report.queue == tolvex::sha256::QueueKind::kAio ? "aio"
                                                        : "none";
  std::printf("cached %.2f\nreads %s%s\nqueue %s\ndirect MiB %.0f\n",
              report.cache.probed > 0
                  ? static_cast<double>(report.cache.cached) /
                        static_cast<double>(report.cache.probed)
                  : -1.0,
              report.direct ? "direct" : "buffered",
              report.fell_back ? " (fell back)" : "", queue,
              static_cast<double>(report.direct_bytes) / (1 << 20));
  return 0;
}
