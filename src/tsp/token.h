#ifndef TOLVEX_TSP_TOKEN_H_
#define TOLVEX_TSP_TOKEN_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/status.h"

namespace tolvex::tsp {

// The largest token or response CheckToken reads.
inline constexpr size_t kMaxTokenSize = 64 * 1024;

// What a token must state and whom its signer must chain to.
struct TokenCheck {
  // The SHA-256 of the stamped bytes (StampImprint).
  Bytes imprint;
  // The nonce of the request, when the token answers one we made.
  std::optional<Bytes> nonce;
  // DER certificates: the trusted roots, and further certificates (the
  // signer's chain, or the signer itself for a token that holds none).
  std::vector<Bytes> trusted_roots;
  std::vector<Bytes> extra_certs;
  // false: no chain is asked for; the signer certificate the token carries
  // is taken as it is, its dates unchecked, trusted_roots unused (for a
  // machine that need not trust the authority).
  bool chain = true;
};

// What a token that passed the check says.
struct TokenInfo {
  // genTime as Unix seconds and the fraction that follows them (digits
  // beyond nanoseconds are dropped).
  int64_t gen_time_seconds = 0;
  std::chrono::nanoseconds gen_time_fraction{0};
  // The stated accuracy; zero when absent.
  std::chrono::microseconds accuracy{0};
  // The signer certificate's subject (RFC 2253), and the token's tsa field
  // (a directory name in RFC 2253, another name as OpenSSL prints it) or
  // empty when absent.
  std::string tsa_subject;
  std::string tsa_name;
  std::string serial_hex;  // lower case, at least two digits
  std::string policy_oid;  // dotted
  // DER: the signer certificate and its verified chain, signer first, root
  // last.
  Bytes signer_cert;
  std::vector<Bytes> chain;
  // The token itself as received (the DER ContentInfo), also when a
  // response held it: what a signature carries.
  Bytes token;
};

// Checks a TimeStampToken (a ContentInfo of SignedData) or a TimeStampResp
// holding one, both DER, against check: status granted, a SHA-256 imprint
// equal to check.imprint, the nonce when expected, a signer certificate with
// a critical extended key usage of time-stamping only, a chain to a trusted
// root valid at genTime (unless check.chain is false), and the signature with
// its ESS certificate binding.
// Fails with one of the msg:: texts (tsp/messages.h); any input, garbage
// included, is safe. Any thread.
StatusOr<TokenInfo> CheckToken(ByteView token_or_response,
                               const TokenCheck& check);

}  // namespace tolvex::tsp

#endif  // TOLVEX_TSP_TOKEN_H_
