#include <string>
#include <vector>

#include "cert/cert.h"
#include "client/sign.h"
#include "sign/run.h"

// The tool's entry point: start-up work, then the run sequence.
int main(int argc, char** argv) {
  // Start-up work of the other units, before the options are read: the
  // trusted certificates' directory (loaded when a verification first needs
  // it) and the signing client's header table.
  tolvex::cert::SetTrustStoreDir(TOLVEX_TRUST_DIR_VALUE);
  tolvex::client::InitSdkHeaders();

  std::vector<std::string> args(argv + 1, argv + argc);
  return tolvex::sign::Main(args);
}
