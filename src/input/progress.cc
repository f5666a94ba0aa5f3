/*
 * Formats and draws a one-line progress display on stderr for a digest pass. FormatProgress builds
 * the line from bytes done, the total, elapsed time and the terminal width, falling back to
 * shorter candidate lines until one fits. ProgressLine measures time from its construction, limits
 * redraws to one per kProgressInterval, and draws through ProgressOutput callbacks that default to
 * the status-line functions. DigestShowingProgress hands a ProgressLine's callback to
 * DigestUnchanged, and the line is erased when that ProgressLine is destroyed at the end of the
 * call.
 */
#include "input/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "base/status_line.h"

namespace tolvex::input {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

// Used when the width is 0 or negative, which is what StderrWidth gives when it cannot read one.
constexpr int kDefaultWidth = 80;
// Before this much time the average says more about start-up than speed.
constexpr nanoseconds kMinRateTime = std::chrono::milliseconds(500);
// 99:59:59; a longer estimate is no estimate.
constexpr double kMaxSecondsLeft = 99 * 3600 + 59 * 60 + 59;

// Sizes under 1024 are exact. Larger ones are divided by 1024 until below 1023.95, with EiB as the
// last unit, so 1536 gives "1.5 KiB".
std::string SizeText(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB",
                                           "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // 1023.95 would round to "1024.0"; the next unit reads better.
  while (v >= 1023.95 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

// When done * 100 could overflow, the total is divided by 100 instead, capped at 99 so 100%
// appears only when done reaches the total. For example, 50 of 200 gives 25.
int64_t Percent(int64_t done, int64_t total) {
  if (total <= 0 || done >= total) return 100;
  if (total <= std::numeric_limits<int64_t>::max() / 100) {
    return done * 100 / total;
  }
  return std::min<int64_t>(done / (total / 100), 99);
}

// Rounds up, so 61.2 seconds shows as "1:02" and 3725 as "1:02:05".
std::string ClockText(double seconds) {
  auto s = static_cast<int64_t>(std::ceil(seconds));
  char buf[32];
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%d:%02d", static_cast<int>(s / 60),
                  static_cast<int>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d", static_cast<int>(s / 3600),
                  static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
  }
  return buf;
}

std::string Join(std::initializer_list<const std::string*> fields) {
  std::string out;
  for (const std::string* f : fields) {
    if (!out.empty()) out += "  ";
    out += *f;
  }
  return out;
}

}  // namespace

// Leaves the last column free, so width 80 allows at most 79 characters. Candidates are tried in
// order, and an empty string comes back when none fits.
std::string FirstFitting(const std::vector<std::string>& candidates,
                         int width) {
  const size_t columns =
      static_cast<size_t>((width > 0 ? width : kDefaultWidth) - 1);
  for (const std::string& c : candidates) {
    if (c.size() <= columns) return c;
  }
  return "";
}

std::string FormatProgress(int64_t done, int64_t total, nanoseconds elapsed,
                           int width, std::string_view label) {
  // Negative inputs are clamped, so a total of 0 shows "0 B / 0 B  100%  0:00 left".
  total = std::max<int64_t>(total, 0);
  done = std::clamp<int64_t>(done, 0, total);
  const std::string name(label);
  const std::string sizes = SizeText(done) + " / " + SizeText(total);
  const std::string percent = std::to_string(Percent(done, total)) + "%";

  std::string rate = "-- MiB/s";
  std::string left = "--:-- left";
  if (done >= total) {
    left = "0:00 left";
  }
  // A rate is shown only when done is above 0 and elapsed time is at least kMinRateTime. For
  // example, 100 MiB in 2 s gives "50.0 MiB/s", and 300 MiB still to read gives "0:06 left". An
  // estimate over kMaxSecondsLeft keeps "--:-- left".
  if (done > 0 && elapsed >= kMinRateTime) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double per_second = static_cast<double>(done) / seconds;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f MiB/s", per_second / 1048576.0);
    rate = buf;
    const double seconds_left = static_cast<double>(total - done) / per_second;
    if (seconds_left <= kMaxSecondsLeft)
      left = ClockText(seconds_left) + " left";
  }
  // Candidates run from fullest to shortest, dropping the rate, then the label, then the sizes,
  // then the time left. The bare percent needs a width of at least 5.
  return FirstFitting(
      {Join({&name, &sizes, &percent, &rate, &left}),
       Join({&name, &sizes, &percent, &left}), Join({&sizes, &percent, &left}),
       Join({&percent, &left}), percent},
      width);
}

// Returns 0 when stderr is not a terminal or the size query fails.
int StderrWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

// An unset TERM counts as able to show progress; only "dumb" is refused.
bool StderrShowsProgress() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

// Enabled only for totals of at least kProgressMinSize with a capable stderr, and only then is
// EnableStatusLine called.
ProgressLine::ProgressLine(int64_t total, std::string_view label)
    : ProgressLine(total, label,
                   total >= kProgressMinSize && StderrShowsProgress(), {}) {
  if (enabled_) EnableStatusLine();
}

// Each callback left empty in output gets the real one. start_ is read last so that it comes from
// the chosen clock.
ProgressLine::ProgressLine(int64_t total, std::string_view label, bool enabled,
                           ProgressOutput output)
    : total_(total), label_(label), enabled_(enabled), out_(std::move(output)) {
  if (!out_.now) out_.now = [] { return steady_clock::now(); };
  if (!out_.width) out_.width = StderrWidth;
  if (!out_.draw) out_.draw = DrawStatusLine;
  if (!out_.erase) out_.erase = ClearStatusLine;
  start_ = out_.now();
}

ProgressLine::~ProgressLine() { Erase(); }

// A disabled line returns an empty callback. The returned callback captures this, so the
// ProgressLine must outlive the pass that calls it.
sha256::ProgressFn ProgressLine::Callback() {
  if (!enabled_) return {};
  return [this](int64_t done) { Update(done); };
}

void ProgressLine::Update(int64_t done) {
  if (!enabled_ || stopped_.load(std::memory_order_relaxed)) return;
  const int64_t now = nanoseconds(out_.now() - start_).count();
  // The first frame is drawn at once, and each later frame only after kProgressInterval has passed
  // since the last.
  if (drawn_.load(std::memory_order_relaxed)) {
    const int64_t last = last_frame_ns_.load(std::memory_order_relaxed);
    if (now < last) {
      // A clock that went back starts the interval anew instead of holding
      // the frames back until it is past the last one again.
      last_frame_ns_.store(now, std::memory_order_relaxed);
      return;
    }
    if (now - last < nanoseconds(kProgressInterval).count()) return;
  }
  last_frame_ns_.store(now, std::memory_order_relaxed);
  drawn_.store(true, std::memory_order_relaxed);
  std::string frame =
      FormatProgress(done, total_, nanoseconds(now), out_.width(), label_);
  // A failed draw stops all later frames, as Erase does.
  if (!out_.draw(frame)) stopped_.store(true, std::memory_order_relaxed);
}

void ProgressLine::Erase() {
  stopped_.store(true, std::memory_order_relaxed);
  // exchange clears drawn_, so erase runs only after a frame was drawn and at most once, even when
  // Erase is followed by the destructor.
  if (drawn_.exchange(false, std::memory_order_relaxed)) out_.erase();
}

StatusOr<sha256::FileDigests> DigestShowingProgress(
    InputFile& input, std::string_view label, sha256::PassRequest request) {
  // progress lives until this function returns, so its line is erased right after DigestUnchanged
  // finishes, whether it succeeds or fails.
  ProgressLine progress(input.size, label);
  request.progress = progress.Callback();
  return DigestUnchanged(input, request);
}

}  // namespace tolvex::input
