#ifndef TOLVEX_TESTS_E2E_BACKGROUND_SERVER_H_
#define TOLVEX_TESTS_E2E_BACKGROUND_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvex::e2e {

// A server program running in the background for one test, ready once it
// has written its port file; stopped (SIGTERM, then waited for) when the
// object goes.
class BackgroundServer {
 public:
  // Starts args[0] with args, standard input from /dev/null, standard output
  // into out_path ("" for /dev/null) and standard error into log_path, and
  // waits for port_file to hold a line of ports (removed first: one left by
  // an earlier run would be taken for this one's). Throws
  // std::runtime_error, naming the program as what, when it ends or writes
  // no port within 20 s.
  BackgroundServer(std::vector<std::string> args, const std::string& port_file,
                   const std::string& out_path, const std::string& log_path,
                   const std::string& what);
  ~BackgroundServer();
  BackgroundServer(const BackgroundServer&) = delete;
  BackgroundServer& operator=(const BackgroundServer&) = delete;

  // The first port of the port file, and all of them.
  int port() const { return ports_.at(0); }
  const std::vector<int>& ports() const { return ports_; }
  // Sends sig while the program runs.
  void Signal(int sig) const;
  // SIGTERM, then waits; the exit status, or -1 when it did not exit
  // normally. Later calls give the same status.
  int Stop();
  // Standard error so far.
  std::string Log() const;
  // Waits up to 10 s for text to appear in the log; true when it did.
  bool WaitForLog(const std::string& text) const;

 private:
  pid_t pid_ = -1;
  std::vector<int> ports_;
  int status_ = -1;
  std::string log_path_;
};

}  // namespace tolvex::e2e

#endif  // TOLVEX_TESTS_E2E_BACKGROUND_SERVER_H_
