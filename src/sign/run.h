#ifndef TOLVEX_SIGN_RUN_H_
#define TOLVEX_SIGN_RUN_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex::sign {

// Files of this size or more are verified by their chunk digest.
inline constexpr int64_t chunkThreshold = 4194304;

// The tool's run sequence on args (the arguments after the program name):
// parses the options, runs the signing and the verification run they ask
// for and gives the exit status: 0 for help or success, 2 for a command-line
// error, 255 for a failure or when no run applies.
int Main(const std::vector<std::string>& args);

}  // namespace tolvex::sign

#endif  // TOLVEX_SIGN_RUN_H_
