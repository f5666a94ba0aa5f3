#ifndef TOLVEX_TESTS_E2E_RUN_TOOL_H_
#define TOLVEX_TESTS_E2E_RUN_TOOL_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tolvex::e2e {

// What one run of an executable left behind.
struct RunResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status, or -1 when it did not exit normally
};

struct RunOptions {
  std::string cwd;                         // empty: the test's own
  std::map<std::string, std::string> env;  // set on top of the test's
  std::vector<std::string> unset_env;      // removed from the environment
  int timeout_seconds = 60;                // killed after this
};

// The environment of a run, as "NAME=value": the test's own without the
// names that options sets or unsets, then those it sets.
std::vector<std::string> RunEnvironment(const RunOptions& options);

// The strings as the null-terminated array that exec takes; it points into
// strings.
std::vector<char*> CStrings(std::vector<std::string>& strings);

// Reads fds[0] and fds[1] until both are at their end, appending what
// fds[i] gives to *sinks[i], and closes them; after each read that gave
// bytes, close_now(i), when given, may end the reading of fds[i] at once.
// Kills pid with SIGKILL once timeout_seconds have passed, then waits for
// it. Retries after signals. Gives pid's exit status, or -1 when it did not
// exit normally.
int CollectUntilExit(pid_t pid, const int (&fds)[2],
                     std::string* const (&sinks)[2], int timeout_seconds,
                     const std::function<bool(int i)>& close_now = {});

// Runs program with args (argv[1..]), standard input closed, and collects
// both output streams and the exit status.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Options of a run with the proxy variables unset: the tool reaches a
// service on loopback only, never through a proxy of the test's
// environment.
RunOptions NoProxy();

// Runs the tool built for these tests (it trusts TrustDir()).
RunResult RunTool(const std::vector<std::string>& args,
                  const RunOptions& options = {});

// The tool's trusted directory, inside the build tree.
std::string TrustDir();
// Removes the files of trust_dir named prefix, a process id and "-" (with
// any ending) whose process no longer runs: roots that a test process
// published and could not take back because it was killed. Roots of running
// test processes stay.
void RemoveStaleRoots(const std::string& trust_dir, const std::string& prefix);
// A fresh empty directory below the system's temporary directory; removed
// when the process ends.
std::string MakeTempDir();
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
// Writes content whole under path + ".part", then renames it to path, so
// that a tool run by another test process never sees it half written.
void PublishFile(const std::string& path, const std::string& content);

}  // namespace tolvex::e2e

#endif  // TOLVEX_TESTS_E2E_RUN_TOOL_H_
