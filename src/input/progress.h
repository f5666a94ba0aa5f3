#ifndef TOLVEX_INPUT_PROGRESS_H_
#define TOLVEX_INPUT_PROGRESS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "input/input_file.h"
#include "sha256/digest_pass.h"
#include "sha256/sha256.h"

// The progress line of a long digest pass: the status line of standard
// error (base/status_line.h), drawn only when standard error is a terminal.
namespace tolvex::input {

// Files of this size or more show the progress of their digest pass.
inline constexpr int64_t kProgressMinSize = int64_t{64} << 20;
// The shortest time between two frames.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// Labels of the two passes.
inline constexpr std::string_view kBothDigestsLabel = "hashing (both digests)";
inline constexpr std::string_view kChunkDigestLabel = "hashing (chunk digest)";

// One frame of the progress line, at most width - 1 columns (width 0: 80):
// "LABEL  DONE / TOTAL  P%  R MiB/s  T left", e.g. "hashing (chunk digest)
// 1.2 GiB / 4.0 GiB  30%  512.0 MiB/s  0:06 left". Fields are dropped, the
// throughput first, then the label, then the sizes, then the time left,
// until the rest fits; "" when not even the percentage does. Sizes are in
// binary units with one decimal (bytes below 1 KiB as "N B"); the percentage
// is rounded down; the throughput is the average since the start; the time
// left, rounded up, is M:SS or H:MM:SS. Throughput and time left read "--"
// and "--:--" within the first half second or before any byte, the time
// left also when it passes 99:59:59. done is clamped to 0..total.
std::string FormatProgress(int64_t done, int64_t total,
                           std::chrono::nanoseconds elapsed, int width,
                           std::string_view label);

// Where a progress line draws and what it reads the time and the width
// from; the defaults are standard error's status line and steady_clock.
struct ProgressOutput {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<int()> width;                  // 0: unknown
  std::function<bool(std::string_view)> draw;  // false: the output failed
  std::function<void()> erase;
};

// The columns of the terminal on standard error; 0 when unknown.
int StderrWidth();

// Whether progress may be drawn on standard error: it is a terminal whose
// TERM is not "dumb" (such a terminal would print the control sequences).
bool StderrShowsProgress();

// The progress of one digest pass over total bytes. Inert (an empty
// callback, nothing drawn) unless enabled; the first report draws a frame,
// later ones only when kProgressInterval has passed since the last frame,
// on the thread that reports. A failed draw stops all further drawing. The
// line is erased by Erase and when the object goes.
class ProgressLine {
 public:
  // Enabled when total >= kProgressMinSize and StderrShowsProgress().
  ProgressLine(int64_t total, std::string_view label);
  // Enabled when enabled is true, drawing on output; for tests.
  ProgressLine(int64_t total, std::string_view label, bool enabled,
               ProgressOutput output);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }

  // The callback for the digest pass: empty when inert, so that the pass
  // pays nothing for it. Valid while this object lives.
  sha256::ProgressFn Callback();

  // Told the bytes done; called by one thread at a time.
  void Update(int64_t done);

  // Erases the line when one is drawn; no frame is drawn after it.
  void Erase();

 private:
  const int64_t total_;
  const std::string label_;
  const bool enabled_;
  ProgressOutput out_;
  std::chrono::steady_clock::time_point start_;
  // Reports may come from different threads in turn.
  std::atomic<int64_t> latest_{0};
  std::atomic<int64_t> last_frame_ns_{0};
  std::atomic<bool> drawn_{false};
  std::atomic<bool> stopped_{false};
};

// DigestUnchanged(input, request) with a progress line labelled label
// (ProgressLine(input.size, label), its callback in place of request's),
// which is erased before it returns. Fails as DigestUnchanged does. Call it
// from one thread at a time, as the progress line is drawn for one pass.
StatusOr<sha256::FileDigests> DigestShowingProgress(
    InputFile& input, std::string_view label, sha256::PassRequest request);

// The first of candidates that fits into width - 1 columns (width 0: 80),
// or "" when none does; for the lines drawn beside the progress line.
std::string FirstFitting(const std::vector<std::string>& candidates, int width);

}  // namespace tolvex::input

#endif  // TOLVEX_INPUT_PROGRESS_H_
