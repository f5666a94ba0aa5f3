/*
 * Runs a program with its standard output and error sent to a pseudo-terminal or to a pipe, and
 * models what a terminal would show of the bytes it captured. RunOnTerminal opens the terminal at
 * the requested width and spawns the program with its streams wired by spawn file actions. It then
 * hands the terminal's master side and the pipe's read end to CollectUntilExit, together with a
 * callback that watches the terminal text for hang_up_after. Screen and Frames work only on
 * captured bytes: Screen replays carriage returns, newlines and erase-to-end-of-line into rows,
 * and Frames pulls out the texts redrawn in place.
 */
#include "terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tolvex::e2e {

// Opens a terminal pair only to close it straight away; success shows that later runs can open
// one.
bool PseudoTerminalAvailable(std::string* why) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    *why = std::string("openpty: ") + std::strerror(errno);
    return false;
  }
  close(master);
  close(slave);
  return true;
}

TerminalRun RunOnTerminal(const std::string& program,
                          const std::vector<std::string>& args,
                          const TerminalOptions& options) {
  int master = -1, slave = -1;
  winsize ws{};
  // The height is fixed at 24 rows. columns == 0 gives ws_col 0, which is the "unknown" width.
  ws.ws_row = 24;
  ws.ws_col = static_cast<unsigned short>(options.columns);
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    throw std::runtime_error("openpty failed");
  }
  // Neither original descriptor reaches the child. dup2 clears close-on-exec on its target, so
  // descriptors 1 and 2 still get through.
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  int pipe_fds[2];
  // The write end is close-on-exec as well, so only the copies made by dup2 onto descriptors 1 or
  // 2 stay open in the child.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> env_store = RunEnvironment(options.run);
  std::vector<std::string> argv_store = {program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // envp and argv point into env_store and argv_store, which must stay alive until posix_spawn
  // returns.
  std::vector<char*> envp = CStrings(env_store);
  std::vector<char*> argv = CStrings(argv_store);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input reads from /dev/null, so the program gets end of file at once and never waits
  // for input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(
      &fa, options.stdout_on_terminal ? slave : pipe_fds[1], 1);
  // Terminal output wins over stderr_file, and stderr_file wins over the shared pipe. The file is
  // created with mode 0600 and truncated.
  if (options.stderr_on_terminal) {
    posix_spawn_file_actions_adddup2(&fa, slave, 2);
  } else if (!options.stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, options.stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
  }
  if (!options.run.cwd.empty()) {
    // addchdir_np is a glibc extension; the child changes directory before it runs the program.
    posix_spawn_file_actions_addchdir_np(&fa, options.run.cwd.c_str());
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(),
                       envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Once the child is gone, reading the master side fails with EIO and the
  // pipe reads end of file.
  close(slave);
  close(pipe_fds[1]);
  // No child exists here, so both read ends are closed before the throw and nothing leaks.
  if (rc != 0) {
    close(master);
    close(pipe_fds[0]);
    throw std::runtime_error("spawn failed: " + program);
  }

  TerminalRun result;
  // Index 0 is the terminal and index 1 is the pipe; sinks uses the same order, and the callback's
  // i refers to it.
  const int fds[2] = {master, pipe_fds[0]};
  std::string* const sinks[2] = {&result.terminal, &result.piped};
  result.status = CollectUntilExit(
      pid, fds, sinks, options.run.timeout_seconds, [&](int i) {
        // Searches all the terminal text gathered so far, so a marker split across two reads is
        // still found. hung_up stays true once it is set.
        const bool hang_up =
            i == 0 && !options.hang_up_after.empty() &&
            result.terminal.find(options.hang_up_after) != std::string::npos;
        result.hung_up = result.hung_up || hang_up;
        return hang_up;
      });
  return result;
}

// Trace: "ab\rX\x1b[K" writes a and b at columns 0 and 1, "\r" returns to column 0, X overwrites
// a, and the erase cuts the row to its first column, giving "X". With width 2, "abc" gives
// "ab\nc".
std::string Screen(const std::string& bytes, int width) {
  std::vector<std::string> rows(1);
  size_t row = 0;
  size_t col = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
      col = 0;
    } else if (c == '\x1b') {
      // compare clamps the length at the end of bytes, so an ESC in the last two bytes simply
      // fails to match.
      if (bytes.compare(i, 3, "\x1b[K") == 0) {
        if (rows[row].size() > col) rows[row].resize(col);
        // Skips the '[' and 'K' of the sequence.
        i += 2;
      } else {
        // Only the ESC byte is replaced. The bytes after it print as ordinary characters, so
        // "\x1b[1m" shows as "<ESC>[1m".
        rows[row] += "<ESC>";
        col = rows[row].size();
      }
    } else {
      if (width > 0 && col >= static_cast<size_t>(width)) {
        if (++row == rows.size()) rows.emplace_back();
        col = 0;
      }
      // Grows the row when the cursor stands at or past its end. Writes within the row overwrite
      // in place.
      if (rows[row].size() <= col) rows[row].resize(col + 1, ' ');
      rows[row][col++] = c;
    }
  }
  std::string out;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '\n';
    out += rows[r];
  }
  return out;
}

// Example: "\r50%\x1b[K\r100%\x1b[K\n" gives {"50%", "100%"}. Each erase takes the text after the
// nearest "\r" before it.
std::vector<std::string> Frames(const std::string& bytes) {
  std::vector<std::string> frames;
  size_t at = 0;
  while ((at = bytes.find("\x1b[K", at)) != std::string::npos) {
    // When the erase sits at position 0, nothing comes before it, and at - 1 would wrap around.
    size_t cr = at == 0 ? std::string::npos : bytes.rfind('\r', at - 1);
    if (cr != std::string::npos) {
      std::string text = bytes.substr(cr + 1, at - cr - 1);
      // A newline between the "\r" and the erase means the "\r" belongs to an earlier line, so
      // that text is no frame.
      if (!text.empty() && text.find('\n') == std::string::npos) {
        frames.push_back(text);
      }
    }
    at += 3;
  }
  return frames;
}

}  // namespace tolvex::e2e
