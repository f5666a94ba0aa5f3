/*
 * Turns the paths the tool is given into cleaned absolute ones. AbsolutePath passes an absolute
 * path straight to CleanPath and otherwise joins it to WorkingDirectory. WorkingDirectory prefers
 * $PWD when it names the same directory as ".", so names reached through symbolic links are kept.
 */
#include "sign/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/file.h"

namespace tolvex::sign {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t leading_dotdots = 0;  // ".." kept at the start of a relative path
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(pos, end - pos);
    pos = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." cancels a real element. When only leading ".." remain, a relative path keeps the
      // new one and a rooted path drops it: "a/../.." gives "..", and "/.." gives "/".
      if (parts.size() > leading_dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++leading_dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

StatusOr<std::string> WorkingDirectory() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return PathError("stat", ".", errno);
  // $PWD keeps the name the user reached the directory by (through symbolic
  // links), as long as it still names this very directory.
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev &&
        st.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Error("getwd: " + SystemReason(errno));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

StatusOr<std::string> AbsolutePath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  StatusOr<std::string> wd = WorkingDirectory();
  if (!wd.ok()) return wd.status();
  return CleanPath(*wd + "/" + std::string(path));
}

}  // namespace tolvex::sign
