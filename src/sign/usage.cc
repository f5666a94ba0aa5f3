/*
 * Writes the usage text to standard output, then the option listing to standard error.
 */
#include "sign/usage.h"

#include "base/print.h"
#include "flags/listing.h"

namespace tolvex::sign {

void usage(const flags::FlagSet& flags) {
  PrintLine({kUsageText});
  WriteStderr(flags::OptionListing(flags));
}

}  // namespace tolvex::sign
