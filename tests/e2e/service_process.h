#ifndef TOLVEX_TESTS_E2E_SERVICE_PROCESS_H_
#define TOLVEX_TESTS_E2E_SERVICE_PROCESS_H_

#include <string>
#include <vector>

#include "background_server.h"

namespace tolvex::e2e {

// The local signing service (tolvex-sign-service serve) running in the
// background for one test, on a free loopback port. Log() holds one line
// per request.
class ServiceProcess : public BackgroundServer {
 public:
  // Starts `tolvex-sign-service serve --config CONFIG --port 0 --port-file
  // DIR/port --max-seconds 300` plus extra_args, with its standard output
  // and error in files of dir (service.out, service.log), and waits for the
  // port file. Throws std::runtime_error when it does not come up.
  ServiceProcess(const std::string& config, const std::string& dir,
                 const std::vector<std::string>& extra_args = {});
};

// The path of the service executable built with these tests.
std::string ServicePath();

}  // namespace tolvex::e2e

#endif  // TOLVEX_TESTS_E2E_SERVICE_PROCESS_H_
