#ifndef TOLVEX_FLAGS_LISTING_H_
#define TOLVEX_FLAGS_LISTING_H_

#include <string>

#include "flags/flags.h"

namespace tolvex::flags {

// The listing of the options of flags in order of name: per option a line
// "  -name kind", its help text indented by four spaces and a tab, and a
// default remark when the default is not the zero value.
std::string OptionListing(const FlagSet& flags);

}  // namespace tolvex::flags

#endif  // TOLVEX_FLAGS_LISTING_H_
