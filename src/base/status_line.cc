#include "base/status_line.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/file.h"

namespace tolvex {
namespace {

constexpr std::string_view kErase = "\r\x1b[K";

std::atomic<bool> enabled{false};
// Guards shown and broken and the writes of both streams once enabled.
std::mutex& Mu() {
  static auto* mu = new std::mutex();
  return *mu;
}
bool shown = false;
bool broken = false;

void EraseLocked() {
  if (!shown) return;
  shown = false;
  if (!WriteWithoutSigpipe(STDERR_FILENO, kErase) && errno != EAGAIN) {
    broken = true;
  }
}

}  // namespace

void EnableStatusLine() { enabled.store(true, std::memory_order_release); }

bool DrawStatusLine(std::string_view text) {
  if (!enabled.load(std::memory_order_acquire)) return true;
  std::unique_lock<std::mutex> lock(Mu(), std::try_to_lock);
  if (!lock.owns_lock()) return true;
  if (broken) return false;
  if (text.empty()) {
    EraseLocked();
    return !broken;
  }
  std::string frame;
  frame.reserve(text.size() + 5);
  frame.append("\r").append(text).append("\x1b[K");
  // Even a failed write may have left part of the frame on the screen.
  shown = true;
  if (!WriteWithoutSigpipe(STDERR_FILENO, frame)) {
    // A non-blocking terminal that is full only loses this frame.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      broken = true;
      shown = false;
    }
  }
  return !broken;
}

void ClearStatusLine() {
  if (!enabled.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(Mu());
  EraseLocked();
}

StatusLinePause::StatusLinePause() {
  if (!enabled.load(std::memory_order_acquire)) return;
  lock_ = std::unique_lock<std::mutex>(Mu());
  EraseLocked();
}

bool WriteWithoutSigpipe(int fd, std::string_view text) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);

  const int saved_errno = WriteAll(fd, AsBytes(text));
  const bool ok = saved_errno == 0;
  // The SIGPIPE of a broken pipe is sent to the writing thread, where it is
  // blocked now; take it back before the mask is restored.
  if (!ok && saved_errno == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved_errno;
  return ok;
}

}  // namespace tolvex
