#include <string>
#include <vector>

#include "cert/cert.h"
#include "client/sign.h"
#include "cmd/run.h"

// The tool's entry point: start-up work, then the run sequence.
int main(int argc, char** argv) {
  // Start-up work of the other units (trusted certificates, the signing
  // client's header table) goes here, before the options are read.
  tolvex::cert::LoadTrustStore(TOLVEX_TRUST_DIR_VALUE);
  tolvex::client::InitSdkHeaders();

  std::vector<std::string> args(argv + 1, argv + argc);
  return tolvex::cmd::Main(args);
}
