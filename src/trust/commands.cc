/*
 * Error-line helper, and an opener that resolves entry names under dir_in inside root.
 */
#include "trust/commands.h"

namespace tolvex::trust {

int Fail(std::ostream& err, const std::string& message) {
  err << kTrustProgram << ": " << message << "\n";
  return 1;
}

cert::TrustDirOpener TrustDirInRoot(const TrustPaths& paths,
                                    const RootDir& root) {
  // Captures paths and root by reference, so both must outlive the returned opener.
  return [&paths, &root](const std::string& name, int flags) {
    return root.OpenAt(paths.dir_in + name, flags);
  };
}

}  // namespace tolvex::trust
