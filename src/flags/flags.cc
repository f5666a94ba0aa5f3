/*
 * Registration stores each option's name, help text, value pointer and default text. Parse walks
 * the arguments left to right and stops at the first non-option, a lone "-", or "--". It looks up
 * each name and writes through the stored pointer. Every failure goes through Fail, which writes
 * one line and runs the usage hook.
 */
#include "flags/flags.h"

#include <algorithm>

#include "base/print.h"
#include "base/status.h"
#include "flags/flag_values.h"
#include "flags/quote.h"

namespace tolvex::flags {

// The default text is captured now, from the value held at registration.
void FlagSet::Bool(bool* value, std::string name, std::string usage) {
  flags_.push_back(
      {std::move(name), std::move(usage), value, *value ? "true" : "false"});
}

void FlagSet::String(std::string* value, std::string name, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), value, *value});
}

void FlagSet::Int64(int64_t* value, std::string name, std::string usage) {
  flags_.push_back(
      {std::move(name), std::move(usage), value, std::to_string(*value)});
}

// The pointers point into flags_. Registering more options afterwards may reallocate the vector
// and leave them dangling.
std::vector<const Flag*> FlagSet::Sorted() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags_) out.push_back(&f);
  std::sort(out.begin(), out.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// A linear search. With duplicate names, the first one registered wins.
Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

ParseOutcome FlagSet::Fail(const std::string& message) {
  std::string line = message + "\n";
  // The line goes either to the sink or to standard error, never to both.
  if (error_sink_) {
    error_sink_(line);
  } else {
    WriteStderr(line);
  }
  if (usage_) usage_();
  return ParseOutcome::kError;
}

ParseOutcome FlagSet::Parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // A non-option or a lone "-" ends parsing successfully. The arguments from there on are left
    // unread.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == 2 && dashes == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    // "---f" leaves the name "-f", and "-=f" leaves "=f"; both are bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so "--conf=c=d" sets conf to "c=d".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      has_value = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Help applies only when no option of that name is registered. The tool registers h, so "-h"
      // sets that truth value while "-help" gives kHelp.
      if (name == "help" || name == "h") {
        if (usage_) usage_();
        return ParseOutcome::kHelp;
      }
      return Fail("flag provided but not defined: -" + name);
    }
    if (bool** b = std::get_if<bool*>(&flag->value)) {
      // A truth value never takes the next argument.
      if (!has_value) {
        **b = true;
        continue;
      }
      StatusOr<bool> parsed = ParseBool(value);
      if (!parsed.ok()) {
        return Fail("invalid boolean value " + Quote(value) + " for -" + name +
                    ": " + parsed.status().message());
      }
      **b = *parsed;
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return Fail("flag needs an argument: -" + name);
      // Also takes an empty argument, which gives an empty string or, for an integer, a parse
      // error.
      value = args[i++];  // taken whatever it looks like, even "-x"
    }
    if (std::string** s = std::get_if<std::string*>(&flag->value)) {
      **s = value;
    } else {
      StatusOr<int64_t> parsed = ParseInt64(value);
      if (!parsed.ok()) {
        return Fail("invalid value " + Quote(value) + " for flag -" + name +
                    ": " + parsed.status().message());
      }
      *std::get<int64_t*>(flag->value) = *parsed;
    }
  }
  return ParseOutcome::kOk;
}

}  // namespace tolvex::flags
