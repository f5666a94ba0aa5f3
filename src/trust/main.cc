#include <iostream>
#include <string>
#include <vector>

#include "trust/cli.h"

// tolvex-iso-trust: the trusted roots of tolvex-iso-sign, kept apart from
// the system's TLS roots.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = tolvex::trust::TrustMain(args, TOLVEX_TRUST_DIR_VALUE, std::cout,
                                        std::cerr);
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "tolvex-iso-trust: cannot write standard output\n";
    return 1;
  }
  return status;
}
