#ifndef TOLVEX_BASE_PRINT_H_
#define TOLVEX_BASE_PRINT_H_

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex {

// One operand of a printed line: a text (written unchanged), a byte string
// (written as "[" decimal bytes separated by spaces "]"), an integer (in
// decimal) or an error (its message text). Operands borrow what they show.
class PrintArg {
 public:
  PrintArg(const char* s) : v_(std::string_view(s)) {}         // NOLINT
  PrintArg(std::string_view s) : v_(s) {}                      // NOLINT
  PrintArg(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT
  PrintArg(ByteView b) : v_(b) {}                              // NOLINT
  PrintArg(const Bytes& b) : v_(ByteView(b)) {}                // NOLINT
  // The formatter misreads requires clauses; this one stays as written.
  // clang-format off
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  PrintArg(I i) : v_(static_cast<int64_t>(i)) {}                // NOLINT
  // clang-format on
  PrintArg(const Status& s) : v_(std::string_view(s.message())) {}  // NOLINT

  void AppendTo(std::string* out) const;

 private:
  std::variant<std::string_view, ByteView, int64_t> v_;
};

// The operands joined by single spaces, with a newline at the end.
std::string FormatLine(std::initializer_list<PrintArg> args);

// Writes FormatLine(args) to standard output in one unbuffered write, so that
// its order with standard error is kept on a shared terminal or pipe.
void PrintLine(std::initializer_list<PrintArg> args);

// Writes text to standard output or standard error unbuffered, as it is.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

}  // namespace tolvex

#endif  // TOLVEX_BASE_PRINT_H_
