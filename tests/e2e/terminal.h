#ifndef TOLVEX_TESTS_E2E_TERMINAL_H_
#define TOLVEX_TESTS_E2E_TERMINAL_H_

#include <string>
#include <vector>

#include "run_tool.h"

// Runs of the tool with its output streams on a pseudo-terminal, and a small
// model of what a terminal shows.
namespace tolvex::e2e {

struct TerminalOptions {
  int columns = 80;  // the terminal's width; 0: unknown
  bool stdout_on_terminal = true;
  bool stderr_on_terminal = true;
  // Standard error into this file instead of the pipe when it is not on the
  // terminal.
  std::string stderr_file;
  // Closes the terminal (its master side) as soon as it has received this
  // text; empty: never. Later writes to it then fail with EIO.
  std::string hang_up_after;
  RunOptions run;  // cwd, environment, time limit
};

struct TerminalRun {
  std::string terminal;  // every byte the terminal received
  // What the streams that are not on the terminal wrote, both into one pipe
  // in the order written.
  std::string piped;
  int status = -1;  // exit status, or -1 when it did not exit normally
  bool hung_up = false;
};

// Whether this process can open a pseudo-terminal (a minimal root without
// /dev/pts cannot); when not, *why says what openpty answered.
bool PseudoTerminalAvailable(std::string* why);

// Runs program with args, standard input closed. The terminal is not the
// program's controlling terminal, so closing it sends no hang-up signal.
TerminalRun RunOnTerminal(const std::string& program,
                          const std::vector<std::string>& args,
                          const TerminalOptions& options = {});

// What a terminal `width` columns wide (0: unlimited) shows after receiving
// bytes: "\r" moves to the first column, "\n" to the next row, "\x1b[K"
// erases to the end of the row, every other byte takes one column and
// overwrites what is there; a byte written past the last column starts a
// new row. Any other escape sequence shows as "<ESC>". The rows are joined
// by "\n".
std::string Screen(const std::string& bytes, int width);

// The frames drawn in place: every text between a "\r" and the next
// "\x1b[K".
std::vector<std::string> Frames(const std::string& bytes);

}  // namespace tolvex::e2e

#endif  // TOLVEX_TESTS_E2E_TERMINAL_H_
