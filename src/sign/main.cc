#include <string>
#include <vector>

#include "cert/trust_store.h"
#include "sign/run.h"

// The tool's entry point: start-up work, then the run sequence.
int main(int argc, char** argv) {
  // Start-up work, before the options are read: the trusted certificates'
  // directory is named (its roots are loaded when a verification first
  // needs them).
  tolvex::cert::SetTrustStoreDir(TOLVEX_TRUST_DIR_VALUE);

  std::vector<std::string> args(argv + 1, argv + argc);
  return tolvex::sign::Main(args);
}
