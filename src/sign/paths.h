#ifndef TOLVEX_SIGN_PATHS_H_
#define TOLVEX_SIGN_PATHS_H_

#include <string>
#include <string_view>

#include "base/status.h"

namespace tolvex::sign {

// The shortest equivalent of path by name alone: repeated slashes become
// one, "." elements go, ".." removes the element before it (and is dropped
// right after the root), no trailing slash; an empty result is ".".
std::string CleanPath(std::string_view path);

// The current directory: $PWD when it is absolute and names the same
// directory as ".", else the system's answer. Fails with "stat .: reason"
// or "getwd: reason".
StatusOr<std::string> WorkingDirectory();

// path made absolute (joined to WorkingDirectory() when relative) and
// cleaned. Fails as WorkingDirectory() does.
StatusOr<std::string> AbsolutePath(std::string_view path);

}  // namespace tolvex::sign

#endif  // TOLVEX_SIGN_PATHS_H_
