#ifndef TOLVEX_FLAGS_FLAGS_H_
#define TOLVEX_FLAGS_FLAGS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::flags {

// One registered option. The value lives with the caller.
struct Flag {
  std::string name;   // without dashes
  std::string usage;  // help text, may hold line breaks
  std::variant<bool*, std::string*, int64_t*> value;
  std::string default_text;  // the value at registration, as text
};

enum class ParseOutcome {
  kOk,     // options read; the arguments after them are ignored
  kHelp,   // -help or --help: usage was called, exit status 0
  kError,  // message line and usage written, exit status 2
};

// A set of options read with one or two leading dashes, "name=value" or
// "name value" forms, and a truth-value option that never takes the next
// argument. Options keep their last value.
class FlagSet {
 public:
  // Register an option whose value lives at *value; the value it holds now
  // is its default. The pointer must outlive the set.
  void Bool(bool* value, std::string name, std::string usage);
  void String(std::string* value, std::string name, std::string usage);
  void Int64(int64_t* value, std::string name, std::string usage);

  // The usage hook, called after a failure message and for -help.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Where failure messages go, one line each; standard error by default.
  void SetErrorSink(std::function<void(std::string_view)> sink) {
    error_sink_ = std::move(sink);
  }

  // Reads args (the arguments after the program name) into the values.
  // A failure writes its message line, calls the usage hook and gives
  // kError; the values read before it stay set.
  ParseOutcome Parse(const std::vector<std::string>& args);

  // The registered options in order of name.
  std::vector<const Flag*> Sorted() const;

 private:
  Flag* Find(std::string_view name);
  ParseOutcome Fail(const std::string& message);

  std::vector<Flag> flags_;
  std::function<void()> usage_;
  std::function<void(std::string_view)> error_sink_;
};

}  // namespace tolvex::flags

#endif  // TOLVEX_FLAGS_FLAGS_H_
