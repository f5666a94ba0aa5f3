#ifndef TOLVEX_SIGN_OPTIONS_H_
#define TOLVEX_SIGN_OPTIONS_H_

#include <cstdint>
#include <string>

#include "flags/flags.h"

namespace tolvex::sign {

// The values of the tool's five options. A text option counts as given when
// its value is not empty.
struct Options {
  bool h = false;
  std::string f;     // file to sign or verify
  std::string s;     // signature file
  std::string conf;  // configuration file
  int64_t tsa = 0;   // time-stamp authority, passed on to the service
};

// Registers -h, -f, -s, -conf and -tsa on flags, bound to *options, which
// must outlive flags.
void RegisterOptions(flags::FlagSet& flags, Options* options);

}  // namespace tolvex::sign

#endif  // TOLVEX_SIGN_OPTIONS_H_
