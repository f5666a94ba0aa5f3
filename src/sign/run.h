#ifndef TOLVEX_SIGN_RUN_H_
#define TOLVEX_SIGN_RUN_H_

#include <string>
#include <vector>

namespace tolvex::sign {

// The tool's run sequence on args (the arguments after the program name):
// parses the options, runs the signing and the verification run they ask
// for and gives the exit status: 0 for help or success, 2 for a command-line
// error, 255 for a failure or when no run applies.
int Main(const std::vector<std::string>& args);

}  // namespace tolvex::sign

#endif  // TOLVEX_SIGN_RUN_H_
