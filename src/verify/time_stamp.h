#ifndef TOLVEX_VERIFY_TIME_STAMP_H_
#define TOLVEX_VERIFY_TIME_STAMP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "cert/cert.h"
#include "cert/trust_store.h"
#include "verify/verdict.h"

// The signature's time: the time-stamp token of the signer info that
// verified, checked against the trusted time-stamp roots, and the signer's
// chain checked against that time.
namespace tolvex::verify {

using cert::TsaDirBeside;

// Start-up: names the directory the process's time-stamp roots are loaded
// from when first needed; reads nothing. Runs before any reader.
void SetTsaStoreDir(const std::string& dir);
// The process's time-stamp roots, loaded (like the trusted directory) on
// the first call. Thread-safe; the reference stays valid.
const cert::TrustStore& ProcessTsaStore();

// A certificate's notBefore and notAfter as Unix seconds; nullopt when they
// cannot be read.
struct Validity {
  int64_t not_before = 0;
  int64_t not_after = 0;
};
std::optional<Validity> ValidityOf(const cert::Certificate& cert);

// Unix seconds as ISO 8601 UTC: "2026-01-31T12:00:00Z".
std::string IsoTime(int64_t seconds);

// What the verification accepted that the signature's time rests on: the
// level's signer, the root it chained to, all the level's certificates, and
// the time-stamp token of the signer info that verified.
struct StampedSigner {
  cert::CertPtr signer;
  cert::CertPtr root;
  std::vector<cert::CertPtr> certificates;
  enum class Token { kNone, kOne, kMalformed } token_presence = Token::kNone;
  Bytes token;            // DER ContentInfo, with kOne
  Bytes signature_value;  // the octets the token stamps
};

// Completes v, a good verdict of signer, with the signature's time: the
// token found is checked against tsa (imprint over the signer's signature
// value, signature, chain at its time), then the whole window genTime ±
// accuracy must lie inside the validity of the signer and of each
// certificate of its chain. A token that does not verify or a certificate
// not valid then makes v bad; no token leaves v good with a note unless
// require is set. The signer's dates are noted against now. One thread at
// a time per v.
void CheckSignatureTime(const StampedSigner& report,
                        const cert::TrustStore& tsa, bool require, int64_t now,
                        Verdict* v);

// For --show: a signer info's token checked against tsa and the signature
// value it stamps, without the signer's dates: "TIME ± ACCURACY by
// \"AUTHORITY\"", or "does not verify: WHY" (malformed: more than one).
// Any thread.
std::string TokenSummary(ByteView token, ByteView signature_value,
                         bool malformed, const cert::TrustStore& tsa);

}  // namespace tolvex::verify

#endif  // TOLVEX_VERIFY_TIME_STAMP_H_
