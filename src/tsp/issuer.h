#ifndef TOLVEX_TSP_ISSUER_H_
#define TOLVEX_TSP_ISSUER_H_

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/status.h"
#include "tsp/gen_time.h"
#include "tsp/signed_token.h"

namespace tolvex::tsp {

// What a time-stamp authority of our own signs with and states.
struct IssuerConfig {
  // The signing key and its certificate (DER), which must carry a critical
  // extended key usage of time-stamping only; chain: further certificates
  // (DER) that tokens carry with it when the request asks for them. Either
  // key, which OpenSSL signs with itself, or sign, for a key kept elsewhere
  // (a PKCS #11 token; an RSA or EC certificate), called from as many
  // threads at once as call Respond.
  UniquePtr<EVP_PKEY> key;
  TokenSignFunction sign;
  Bytes cert;
  std::vector<Bytes> chain;
  std::string policy_oid;  // dotted
  // The accuracy every token states; more than zero, below 2^31 seconds.
  std::chrono::microseconds accuracy{std::chrono::seconds(1)};
  // Tokens are refused while the clock is unsynchronised unless allowed.
  bool allow_unsynchronised = false;
  // Test hooks: the clock's state (null: ClockSynchronised) and the time
  // tokens state (null: the system clock). Respond calls them, from as
  // many threads at once as call it.
  std::function<bool()> clock_synchronised;
  std::function<GenTime()> now;
};

// A time-stamp authority: answers TimeStampReq with TimeStampResp. Tokens
// are signed with SHA-256 and bind the signer by ESSCertIDv2 (SHA-256),
// carry a random 128-bit serial number, the accuracy, the request's nonce,
// ordering false, the authority's name, and the certificates when asked.
class TsaIssuer {
 public:
  // Fails when the key does not match the certificate (a key behind sign
  // makes one test signature), the certificate is not for time-stamping,
  // the policy or the accuracy is unusable.
  static StatusOr<std::unique_ptr<TsaIssuer>> Create(IssuerConfig config);

  // The DER TimeStampResp to request (DER): granted with a token, or a
  // rejection with its PKIFailureInfo (badAlg for a digest other than
  // SHA-256, badDataFormat for a malformed request, unacceptedPolicy,
  // unacceptedExtension). Fails while the clock is unsynchronised (unless
  // allowed), when OpenSSL cannot make a response or the key behind sign
  // does not sign (its message). Any thread, at once.
  StatusOr<Bytes> Respond(ByteView request) const;

  ~TsaIssuer();
  TsaIssuer(const TsaIssuer&) = delete;
  TsaIssuer& operator=(const TsaIssuer&) = delete;

 private:
  struct Parts;
  explicit TsaIssuer(std::unique_ptr<Parts> parts);

  std::unique_ptr<Parts> parts_;
};

// The message of a refusal while the clock is unsynchronised.
inline constexpr char kClockUnsynchronisedMessage[] =
    "time-stamp authority: the system clock is not synchronised";

// The DER TimeStampResp that refuses a request while no trustworthy time is
// at hand: status rejection with the PKIFailureInfo timeNotAvailable and
// kClockUnsynchronisedMessage as its text. Never fails; any thread.
Bytes TimeNotAvailableResponse();

}  // namespace tolvex::tsp

#endif  // TOLVEX_TSP_ISSUER_H_
