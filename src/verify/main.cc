#include <string>
#include <vector>

#include "cert/trust_store.h"
#include "verify/run.h"
#include "verify/time_stamp.h"

// tolvex-iso-verify: names the trusted directory, as tolvex-iso-sign does
// at start-up, and the time-stamp roots' directory beside it (each loaded
// when a verification first needs it),
// then runs the command line.
int main(int argc, char** argv) {
  tolvex::cert::SetTrustStoreDir(TOLVEX_TRUST_DIR_VALUE);
  tolvex::verify::SetTsaStoreDir(
      tolvex::verify::TsaDirBeside(TOLVEX_TRUST_DIR_VALUE));
  std::vector<std::string> args(argv + 1, argv + argc);
  return tolvex::verify::Main(args, TOLVEX_TRUST_DIR_VALUE);
}
