#ifndef TOLVEX_TOOLS_SIGN_SERVICE_SIGN_HANDLER_H_
#define TOLVEX_TOOLS_SIGN_SERVICE_SIGN_HANDLER_H_

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/status.h"
#include "protocol/records.h"
#include "sign_service/faults.h"
#include "sign_service/service_config.h"

// The service side of the signing request: authentication of the request
// and the answer with a signature file over the received digests.
namespace tolvex::signservice {

// One signing request as received.
struct Incoming {
  std::string appid;      // header X-Zyv-Appid
  std::string timestamp;  // header X-Zyv-Timestamp
  std::string signature;  // header X-Zyv-Signature
  std::string body;       // the JSON request
};

// The answer to one request.
struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
  // What happened, for the request log; never holds a secret.
  std::string outcome;
};

// A signing key with its certificate chain, signer's certificate first.
struct Signer {
  std::string cert_number;
  UniquePtr<EVP_PKEY> key;
  std::vector<Bytes> chain;  // DER certificates
};

// Reads the PEM private key and the PEM certificates of entry. Fails with
// "PATH: ..." when a file cannot be read or holds no key or certificate, or
// when the key does not belong to the first certificate.
StatusOr<Signer> LoadSigner(const SignerEntry& entry);

// The request body as the client's record. Every member is optional, as the
// JSON decoders of such services are; nullopt for a body that is no JSON
// object or has a member of the wrong type (the handler refuses those).
std::optional<protocol::PKCS7Req> ParseRequest(const std::string& body);

// Checks and answers signing requests; holds its signers for its lifetime.
// Handle may run on several threads at once.
class SignHandler {
 public:
  SignHandler(std::vector<AppEntry> apps, std::vector<Signer> signers,
              int64_t timestamp_window, Fault fault);

  // The answer to in at Unix time now (seconds). Authentication failures
  // answer HTTP 401 with a non-zero code and a message; malformed requests
  // 400; an unknown certificate number 404. Faults that concern the answer
  // (http500, html, empty, emptyjson, already-signed, linebreaks, badbase64,
  // nul-bytes, plain-text, other-digest) shape it here.
  Answer Handle(const Incoming& in, int64_t now) const;

 private:
  std::vector<AppEntry> apps_;
  std::vector<Signer> signers_;
  int64_t window_;
  Fault fault_;
};

}  // namespace tolvex::signservice

#endif  // TOLVEX_TOOLS_SIGN_SERVICE_SIGN_HANDLER_H_
