/*
 * Builds the local signing service's command line, with a free port and a 300-second limit, and
 * hands it to BackgroundServer together with fixed file names in the test's directory.
 */
#include "service_process.h"

namespace tolvex::e2e {
namespace {

std::vector<std::string> ServiceArgs(const std::string& config,
                                     const std::string& dir,
                                     const std::vector<std::string>& extra) {
  // Port 0 leaves the choice of port to the service; the chosen one is read back from DIR/port.
  std::vector<std::string> args = {
      ServicePath(), "serve",       "--config",    config,          "--port",
      "0",           "--port-file", dir + "/port", "--max-seconds", "300"};
  // Extra arguments such as --fault NAME come after the fixed ones.
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

}  // namespace

std::string ServicePath() { return TOLVEX_SERVICE_PATH; }

// The file names are fixed, so each running service needs a directory of its own.
ServiceProcess::ServiceProcess(const std::string& config,
                               const std::string& dir,
                               const std::vector<std::string>& extra_args)
    : BackgroundServer(ServiceArgs(config, dir, extra_args), dir + "/port",
                       dir + "/service.out", dir + "/service.log",
                       "the signing service") {}

}  // namespace tolvex::e2e
