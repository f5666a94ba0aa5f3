#ifndef TOLVEX_VERIFY_ARGS_H_
#define TOLVEX_VERIFY_ARGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tolvex::verify {

// The program's name in its messages.
inline constexpr char kProgram[] = "tolvex-iso-verify";

// Whether args (after the program name) are tolvex-iso-sign's command line:
// an argument before any "--" that is one of its options -f, -s, -conf,
// -tsa or -h, with one or two dashes and with or without "=value" (-f=x,
// --conf=y, -h=false). Such a run is tolvex-iso-sign's, byte for byte.
bool IsOldForm(const std::vector<std::string>& args);

// What a run of the new command line does.
enum class Mode {
  kHelp,      // --help, -help: the help on standard output
  kVersion,   // --version
  kFiles,     // FILE...: each against FILE_sign, or one against --signature
  kManifest,  // --manifest SUMS
  kShow,      // --show FILE_sign...
};

enum class Verbosity { kNormal, kQuiet, kVerbose };

// The new command line, parsed.
struct Args {
  Mode mode = Mode::kFiles;
  std::vector<std::string> files;  // FILE... or, for kShow, FILE_sign...
  std::string signature;           // --signature; empty: FILE_sign
  std::string manifest;            // --manifest
  bool ignore_missing = false;
  // --require-timestamp: a good signature without a time-stamp token is bad.
  bool require_timestamp = false;
  bool json = false;
  Verbosity verbosity = Verbosity::kNormal;
};

// Parses the new command line: long options with two dashes (a value after
// a space or "="), -q and -v, -help as --help, "--" before files that begin
// with a dash. Help and version win wherever they stand before a "--".
// Fails with the one line that says what is wrong (no program name), e.g.
// "unknown option --frobnicate" or "no FILE given".
StatusOr<Args> ParseArgs(const std::vector<std::string>& args);

// The synopsis, ending in a line break.
std::string_view UsageText();
// The help: synopsis, what the program does, the trusted directory,
// options and exit statuses.
std::string HelpText(const std::string& trust_dir);

}  // namespace tolvex::verify

#endif  // TOLVEX_VERIFY_ARGS_H_
