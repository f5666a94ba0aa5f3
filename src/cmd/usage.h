#ifndef TOLVEX_CMD_USAGE_H_
#define TOLVEX_CMD_USAGE_H_

#include <string>
#include <string_view>

#include "cmd/flags.h"

namespace tolvex::cmd {

// The usage text, printed as one line on standard output.
inline constexpr std::string_view kUsageText =
    "Usage: \n\ttolvex-iso-sign -f FILE_PATH --conf CONFIGURE -tsa -1\n"
    "\ttolvex-iso-verify -f FILE_PATH -s SIGN_PATH\noption:";

// The listing of the options of flags in order of name: per option a line
// "  -name kind", its help text indented by four spaces and a tab, and a
// default remark when the default is not the zero value.
std::string OptionListing(const FlagSet& flags);

// Prints the usage text on standard output, then the option listing of
// flags on standard error.
void usage(const FlagSet& flags);

}  // namespace tolvex::cmd

#endif  // TOLVEX_CMD_USAGE_H_
