// Runs the one-pass file digest engine once on a file and prints its wall
// time, for bench/run.sh.
//
//   tolvex_digest_bench FILE [both|chunk|whole] [--workers N] [--buffers N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file.h"
#include "sha256/digest_pass.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: tolvex_digest_bench FILE [both|chunk|whole] "
               "[--workers N] [--buffers N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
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
  tolvex::sha256::PassRequest request{.whole = mode != "chunk",
                                      .chunk = mode != "whole"};
  tolvex::StatusOr<tolvex::sha256::FileDigests> d =
      tolvex::sha256::DigestPass(*size, *file, request, tuning);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  if (!d.ok()) {
    std::fprintf(stderr, "%s\n", d.status().message().c_str());
    return 1;
  }
  std::printf("mode %s\nwhole %s\nchunk %s\nseconds %.3f\n", mode.c_str(),
              tolvex::HexLower(d->whole).c_str(),
              tolvex::HexLower(d->chunk).c_str(), seconds);
  return 0;
}
