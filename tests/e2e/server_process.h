#ifndef TOLVEX_TESTS_E2E_SERVER_PROCESS_H_
#define TOLVEX_TESTS_E2E_SERVER_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvex::e2e {

// tolvex-sign-server serve running in the background for one test, on the
// ports its configuration names (port 0: free ones, found through its port
// file), stopped with SIGTERM and waited for when the object goes.
class SignServerProcess {
 public:
  // Starts `tolvex-sign-server serve --config CONFIG --port-file DIR/NAME.port`
  // with standard error in DIR/NAME.log, and waits for the port file.
  // Throws std::runtime_error when it does not come up within 20 s.
  SignServerProcess(const std::string& config, const std::string& dir,
                    const std::string& name = "server");
  ~SignServerProcess();
  SignServerProcess(const SignServerProcess&) = delete;
  SignServerProcess& operator=(const SignServerProcess&) = delete;

  // The first TCP port.
  int port() const { return ports_.at(0); }
  const std::vector<int>& ports() const { return ports_; }
  pid_t pid() const { return pid_; }
  // Sends SIGHUP (reload).
  void Reload() const;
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

// The product server executable built with these tests.
std::string SignServerPath();

}  // namespace tolvex::e2e

#endif  // TOLVEX_TESTS_E2E_SERVER_PROCESS_H_
