#ifndef TOLVEX_VERIFY_RUN_H_
#define TOLVEX_VERIFY_RUN_H_

#include <string>
#include <vector>

namespace tolvex::verify {

// tolvex-iso-verify on args (after the program name), trusting the
// directory that main named (cert::SetTrustStoreDir), trust_dir for the
// help: tolvex-iso-sign's run (sign::Main) when the arguments are its
// command line (IsOldForm), the new command line otherwise. Gives the exit
// status: for the new command line 0 all good, 1 a bad signature (or
// listed file), 2 usage, 3 an input could not be read, the highest of the
// files'.
int Main(const std::vector<std::string>& args, const std::string& trust_dir);

}  // namespace tolvex::verify

#endif  // TOLVEX_VERIFY_RUN_H_
