#ifndef TOLVEX_TESTS_E2E_SERVER_PROCESS_H_
#define TOLVEX_TESTS_E2E_SERVER_PROCESS_H_

#include <signal.h>

#include <string>

#include "background_server.h"

namespace tolvex::e2e {

// tolvex-sign-server serve running in the background for one test, on the
// ports its configuration names (port 0: free ones, found through its port
// file).
class SignServerProcess : public BackgroundServer {
 public:
  // Starts `tolvex-sign-server serve --config CONFIG --port-file
  // DIR/NAME.port` with standard error in DIR/NAME.log, and waits for the
  // port file. Throws std::runtime_error when it does not come up.
  SignServerProcess(const std::string& config, const std::string& dir,
                    const std::string& name = "server");

  // Sends SIGHUP (reload).
  void Reload() const { Signal(SIGHUP); }
};

// The signing server executable built with these tests.
std::string SignServerPath();

}  // namespace tolvex::e2e

#endif  // TOLVEX_TESTS_E2E_SERVER_PROCESS_H_
