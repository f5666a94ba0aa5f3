#ifndef TOLVEX_TRUST_CLI_H_
#define TOLVEX_TRUST_CLI_H_

#include <ostream>
#include <string>
#include <vector>

namespace tolvex::trust {

// tolvex-iso-trust on args (after the program name) for the compiled trusted
// directory trust_dir: "[--root DIR] COMMAND [ARGS]", -h/--help (anywhere
// before a "--"), --version.
// Gives the exit status: 0 success, 1 failure, 2 usage error (the usage then
// goes to err).
int TrustMain(const std::vector<std::string>& args,
              const std::string& trust_dir, std::ostream& out,
              std::ostream& err);

// The usage text for the compiled trusted directory.
std::string TrustUsage(const std::string& trust_dir);

}  // namespace tolvex::trust

#endif  // TOLVEX_TRUST_CLI_H_
