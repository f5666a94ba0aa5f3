#include "base/print.h"

#include <unistd.h>

#include "base/file.h"
#include "base/status_line.h"

namespace tolvex {
namespace {

// Writes text unbuffered; a closed output has nowhere to report to.
void WriteText(int fd, std::string_view text) {
  // A status line on standard error would otherwise end up in front of the
  // text, on the same line, whichever stream the text goes to.
  StatusLinePause pause;
  (void)WriteAll(fd, AsBytes(text));
}

}  // namespace

void PrintArg::AppendTo(std::string* out) const {
  if (const auto* s = std::get_if<std::string_view>(&v_)) {
    out->append(*s);
  } else if (const auto* b = std::get_if<ByteView>(&v_)) {
    out->push_back('[');
    for (size_t i = 0; i < b->size(); ++i) {
      if (i > 0) out->push_back(' ');
      out->append(std::to_string((*b)[i]));
    }
    out->push_back(']');
  } else {
    out->append(std::to_string(std::get<int64_t>(v_)));
  }
}

std::string FormatLine(std::initializer_list<PrintArg> args) {
  std::string line;
  bool first = true;
  for (const PrintArg& a : args) {
    if (!first) line.push_back(' ');
    first = false;
    a.AppendTo(&line);
  }
  line.push_back('\n');
  return line;
}

void PrintLine(std::initializer_list<PrintArg> args) {
  WriteText(STDOUT_FILENO, FormatLine(args));
}

void WriteStdout(std::string_view text) { WriteText(STDOUT_FILENO, text); }
void WriteStderr(std::string_view text) { WriteText(STDERR_FILENO, text); }

}  // namespace tolvex
