#ifndef TOLVEX_TOOLS_SIGN_SERVICE_SERVICE_HANDLER_H_
#define TOLVEX_TOOLS_SIGN_SERVICE_SERVICE_HANDLER_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"
#include "server/audit_log.h"
#include "server/keyring.h"
#include "server/metrics.h"
#include "server/server_config.h"
#include "sign_service/faults.h"
#include "sign_service/service_config.h"

// The local service's answer to a signing request: the signing server's own
// handler (server::SignHandler: authentication, keys, signature files and
// audit) with the configured fault around it.
namespace tolvex::signservice {

// One request to the signing path as received.
struct Request {
  std::string appid;      // header X-Zyv-Appid
  std::string timestamp;  // header X-Zyv-Timestamp
  std::string signature;  // header X-Zyv-Signature
  std::string body;       // the JSON request
  std::string peer;       // the connection's peer address
};

// The answer to one request.
struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
  int retry_after = 0;  // Retry-After seconds when not 0
  // What happened, for the request log; never holds a secret.
  std::string outcome;
};

// Checks and answers signing requests; Handle may run on several threads
// at once.
class ServiceHandler {
 public:
  // Loads the signers of config as the signing server loads its keys (a key
  // that others may read is refused; each key makes a test signature), lets
  // every app use every signer, and opens the audit log in a private
  // directory under $TMPDIR (or /tmp), which the destructor removes. Fails
  // with the first key's or the audit log's error.
  static StatusOr<std::unique_ptr<ServiceHandler>> Create(
      const ServiceConfig& config, Fault fault);
  ~ServiceHandler();
  ServiceHandler(const ServiceHandler&) = delete;
  ServiceHandler& operator=(const ServiceHandler&) = delete;

  // The answer to in at Unix time now (seconds). The faults http500, html
  // and empty answer before any check; otherwise the signing server's
  // handler answers (its refusals as they are), and the faults that concern
  // a signed answer (already-signed, emptyjson, nul-bytes, plain-text,
  // other-digest, linebreaks, badbase64) change it afterwards.
  Answer Handle(const Request& in, int64_t now);

 private:
  ServiceHandler(std::string dir, server::Limits limits, Fault fault);
  Answer Signed(const Request& in, const std::string& reply_body) const;

  const std::string dir_;  // the private directory of the audit log
  const server::Limits limits_;
  const Fault fault_;
  std::shared_ptr<const server::Keyring> ring_;
  std::unique_ptr<server::AuditLog> audit_;
  server::Metrics metrics_;
};

}  // namespace tolvex::signservice

#endif  // TOLVEX_TOOLS_SIGN_SERVICE_SERVICE_HANDLER_H_
