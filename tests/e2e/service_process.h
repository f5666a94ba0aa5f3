#ifndef TOLVEX_TESTS_E2E_SERVICE_PROCESS_H_
#define TOLVEX_TESTS_E2E_SERVICE_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolvex::e2e {

// The local signing service (tolvex-sign-service serve) running in the
// background for one test: started on a free loopback port, found through
// its port file, and stopped (SIGTERM, then waited for) when the object goes.
class ServiceProcess {
 public:
  // Starts `tolvex-sign-service serve --config CONFIG --port 0 --port-file
  // DIR/port --max-seconds 300` plus extra_args, with its standard output
  // and error in files of dir, and waits for the port file. Throws
  // std::runtime_error when it does not come up within 20 s.
  ServiceProcess(const std::string& config, const std::string& dir,
                 const std::vector<std::string>& extra_args = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  // Stops the service and waits for it; its exit status, or -1 when it did
  // not exit normally. Later calls give the same status.
  int Stop();
  // Everything the service wrote to standard error so far: one line per
  // request.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  int port_ = -1;
  int status_ = -1;
  std::string log_path_;
};

// The path of the service executable built with these tests.
std::string ServicePath();

}  // namespace tolvex::e2e

#endif  // TOLVEX_TESTS_E2E_SERVICE_PROCESS_H_
