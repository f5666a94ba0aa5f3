#ifndef TOLVEX_SIGN_USAGE_H_
#define TOLVEX_SIGN_USAGE_H_

#include <string_view>

#include "flags/flags.h"

namespace tolvex::sign {

// The usage text, printed as one line on standard output.
inline constexpr std::string_view kUsageText =
    "Usage: \n\ttolvex-iso-sign -f FILE_PATH --conf CONFIGURE -tsa -1\n"
    "\ttolvex-iso-verify -f FILE_PATH -s SIGN_PATH\noption:";

// Prints the usage text on standard output, then the option listing of
// flags (flags::OptionListing) on standard error.
void usage(const flags::FlagSet& flags);

}  // namespace tolvex::sign

#endif  // TOLVEX_SIGN_USAGE_H_
