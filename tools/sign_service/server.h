#ifndef TOLVEX_TOOLS_SIGN_SERVICE_SERVER_H_
#define TOLVEX_TOOLS_SIGN_SERVICE_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "sign_service/faults.h"
#include "sign_service/service_config.h"
#include "sign_service/service_handler.h"

namespace httplib {
class Server;
}

namespace tolvex::signservice {

// The path of the signing request below the configured prefix.
inline constexpr std::string_view kSignPath = "/api/v1/pkcs7/sign";
// Where the redirect fault sends requests: this, then prefix and kSignPath.
inline constexpr std::string_view kRedirectPrefix = "/moved";

struct ServerOptions {
  Fault fault = Fault::kNone;
  int64_t slow_delay_ms = 20000;  // the delay of Fault::kSlow
  // When not empty, every signing request is answered with a 307 to this
  // base URL followed by the request's path, wherever it points.
  std::string redirect_to;
};

// The HTTP or HTTPS signing service on a loopback address. Logs one line per
// request to standard error (time, method, path, appid, outcome).
class SignServer {
 public:
  // Loads the signers and opens the audit log (ServiceHandler::Create) and,
  // for HTTPS, loads the TLS certificate and key. Fails with their errors.
  static StatusOr<std::unique_ptr<SignServer>> Create(
      const ServiceConfig& config, const ServerOptions& options);
  ~SignServer();

  // Binds the configured address and port (0: a free one) and gives the
  // port. With Fault::kRefuse the port is picked and released again, so
  // connections to it are refused.
  StatusOr<int> Bind();
  // Serves until Stop; call after a successful Bind.
  void Serve();
  // Makes Serve return, also when called before Serve or from another
  // thread; a delayed answer of Fault::kSlow is cut short.
  void Stop();

  // "http://ADDR:PORT" or "https://..." with the prefix, once bound.
  std::string BaseUrl() const;

 private:
  SignServer(const ServiceConfig& config, const ServerOptions& options,
             std::unique_ptr<ServiceHandler> handler);
  void Route();
  // Waits the slow fault's delay; false when stopped meanwhile.
  bool Delay();

  ServiceConfig config_;
  ServerOptions options_;
  std::unique_ptr<ServiceHandler> handler_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = -1;
  std::mutex mu_;
  std::condition_variable stopped_cv_;
  std::atomic<bool> stopped_ = false;
  std::atomic<bool> serving_ = false;
};

// Writes "PORT\n" to path so that a reader never sees a partial file.
Status WritePortFile(const std::string& path, int port);

}  // namespace tolvex::signservice

#endif  // TOLVEX_TOOLS_SIGN_SERVICE_SERVER_H_
