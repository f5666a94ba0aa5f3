#ifndef TOLVEX_CLIENT_SIGN_H_
#define TOLVEX_CLIENT_SIGN_H_

#include <map>
#include <memory>
#include <string>

#include "base/status.h"
#include "client/http_client.h"
#include "client/records.h"
#include "protocol/records.h"

// The signing service client: asks the remote signing service to sign the
// digests of a file and returns the PKCS #7 signature it makes.
namespace tolvex::client {

// The fixed headers of every request: "X-SDK-Version": "1.0.0". Built on
// first use, then only read; any thread may call it.
const std::map<std::string, std::string>& sdkHeaders();

// A service object. Calls on one object must not overlap.
struct signService {
  std::unique_ptr<HttpClient> c;  // configured from cfg
  Config cfg;                     // a copy, with the defaults filled in

  // Sends req to the base URL + "/api/v1/pkcs7/sign", with the caller's
  // headers, sdkHeaders and the authentication headers, and returns the
  // service's signature text. A non-empty host becomes the base URL of this
  // and later calls. Fails with the transfer or decoding error, or with the
  // service's message alone when its code is not 0: with the code
  // kAlreadySigned when the message holds protocol::alreadySignedMarker. Prints
  // "这里吗" before and "是这里" after the exchange, which is bounded by the
  // time limit and the retry count alone.
  StatusOr<std::string> APIPKCS7Sign(const std::string& host,
                                     const Header& headers,
                                     protocol::PKCS7Req req);

  // The request step of a call that must not reach the service, such as
  // one whose host the caller found unusable: prints "这里吗" and "是这里" as
  // APIPKCS7Sign does, sends nothing and gives back refusal.
  Status RefuseExchange(Status refusal) const;

  // Server certificates are then verified against the CA certificates of
  // this PEM file instead of the system's roots. For tests only.
  void SetCaFileForTesting(const std::string& path);
};

// A service object with its own copy of *cfg; null stands for a zero
// Config. A ReqTimeout of 0 becomes kDefaultReqTimeoutMs in the copy; the
// caller's Config is not changed. Its on_attempt_wait is copied too, and is
// called only during APIPKCS7Sign. Does no network work.
signService NewSignService(const Config* cfg);

}  // namespace tolvex::client

#endif  // TOLVEX_CLIENT_SIGN_H_
