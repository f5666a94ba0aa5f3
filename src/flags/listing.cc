/*
 * Builds the help listing for a FlagSet, one entry per flag in Sorted order. The flag's kind is
 * read from the pointer type held in its value variant: a text pointer, an integer pointer, or
 * anything else, which is shown with no kind.
 */
#include "flags/listing.h"

#include <variant>

#include "flags/quote.h"

namespace tolvex::flags {
namespace {

std::string IndentLines(const std::string& text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    // Every line after a newline gets the same four spaces and tab as the first line, so
    // multi-line help stays aligned.
    if (c == '\n') out += "    \t";
  }
  return out;
}

}  // namespace

std::string OptionListing(const FlagSet& flags) {
  std::string out;
  for (const Flag* f : flags.Sorted()) {
    std::string entry = "  -" + f->name;
    bool is_text = std::holds_alternative<std::string*>(f->value);
    bool is_int = std::holds_alternative<int64_t*>(f->value);
    if (is_text) entry += " string";
    if (is_int) entry += " int";
    // Short entries keep their help text on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += IndentLines(f->usage);
    // A remark appears only when the default differs from the kind's zero value: an empty text,
    // "0", or "false". A text default is shown through Quote.
    if (is_text && !f->default_text.empty()) {
      entry += " (default " + Quote(f->default_text) + ")";
    } else if (is_int && f->default_text != "0") {
      entry += " (default " + f->default_text + ")";
    } else if (!is_text && !is_int && f->default_text != "false") {
      entry += " (default " + f->default_text + ")";
    }
    out += entry + "\n";
  }
  return out;
}

}  // namespace tolvex::flags
