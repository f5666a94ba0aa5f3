#include <string>
#include <vector>

#include "cert/trust_store.h"
#include "verify/run.h"

// tolvex-iso-verify: names the trusted directory, as tolvex-iso-sign does
// at start-up (its roots are loaded when a verification first needs them),
// then runs the command line.
int main(int argc, char** argv) {
  tolvex::cert::SetTrustStoreDir(TOLVEX_TRUST_DIR_VALUE);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tolvex::verify::Main(args, TOLVEX_TRUST_DIR_VALUE);
}
