#ifndef TOLVEX_BASE_STATUS_LINE_H_
#define TOLVEX_BASE_STATUS_LINE_H_

#include <mutex>
#include <string_view>

// The status line: one line on standard error, drawn in place ("\r", text,
// "\x1b[K") and erased ("\r\x1b[K") before any other output of print.h, so
// that what it shows never mixes with the lines around it. Whether to draw
// one, and what it says, is the caller's decision (the front end draws it on
// a terminal only).
namespace tolvex {

// Turns the status line on for the rest of the process: from then on every
// write of print.h erases a shown line first and is kept apart from drawing.
// Call it before any thread draws. Until then the writes of print.h pay one
// atomic load for it.
void EnableStatusLine();

// Draws text as the status line, in place of the one shown. Skips the frame
// when another thread is writing at the moment, so that a hashing thread
// never waits for the terminal's lock. Returns false once standard error
// failed (closed terminal: EIO, EPIPE, ...); nothing is drawn after that. A
// broken pipe never raises SIGPIPE here. Does nothing unless enabled.
bool DrawStatusLine(std::string_view text);

// Erases the status line when one is shown; cheap when none is.
void ClearStatusLine();

// Held while print.h writes: erases the status line and keeps it from being
// drawn until the write is over. Does nothing unless enabled.
class StatusLinePause {
 public:
  StatusLinePause();
  StatusLinePause(const StatusLinePause&) = delete;
  StatusLinePause& operator=(const StatusLinePause&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Writes all of text to fd, retrying after signals. A broken pipe fails the
// write (false, errno EPIPE) instead of raising SIGPIPE: the signal is held
// off for this thread during the write and a SIGPIPE the write raised is
// taken back, while one that was pending before stays pending.
bool WriteWithoutSigpipe(int fd, std::string_view text);

}  // namespace tolvex

#endif  // TOLVEX_BASE_STATUS_LINE_H_
