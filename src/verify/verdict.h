#ifndef TOLVEX_VERIFY_VERDICT_H_
#define TOLVEX_VERIFY_VERDICT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "cert/cert.h"

// One verdict per file, and how it is printed: a line in words, or one JSON
// object.
namespace tolvex::verify {

// Why a file got its verdict; each has a fixed code for JSON and a verdict.
enum class Reason {
  kOk,               // "ok": good signature, or a listed file whose SHA-256
                     // matches
  kMismatch,         // "mismatch": the file is not the one signed or listed
  kInvalid,          // "invalid": the signature value does not verify
  kUntrusted,        // "untrusted": the signer does not chain to a trusted root
  kUnsupported,      // "unsupported": the signer's algorithms are neither
                     // profile
  kMalformed,        // "malformed": the signature file or a manifest line does
                     // not decode
  kRefused,          // "refused": a listed name that is not followed
  kNothingVerified,  // "nothing-verified": --ignore-missing skipped every
                     // listed file
  kMissing,          // "missing": the file (or the list) does not exist
  kMissingSignature,  // "missing-signature": its signature does not exist
  kUnreadable,        // "unreadable": it exists but cannot be read whole
  kSkipped,           // "skipped": a missing listed file under --ignore-missing
  kTimestampInvalid,  // "timestamp-invalid": the signature's time-stamp token
                      // does not verify
  kNotValidAtTimestamp,  // "not-valid-at-timestamp": the signer or its chain
                         // was not valid at the time-stamp's time
  kNoTimestamp,          // "no-timestamp": no time-stamp token under
                         // --require-timestamp
};

// "good", "bad", "error" (an input could not be read) or "skipped".
std::string_view VerdictName(Reason reason);
// The JSON code of reason: "ok", "mismatch", ...
std::string_view ReasonCode(Reason reason);
// The exit status that reason asks for: 0 good or skipped, 1 bad, 3 error.
int ExitStatus(Reason reason);

// The status of a run that had so_far and then status (each 0, 1 or 3): a
// bad signature (1) outranks an input that could not be read (3), which
// outranks 0, so that a missing file never hides a bad one.
int CombinedStatus(int so_far, int status);

// Which digest a verdict rests on.
enum class DigestKind { kNone, kWhole, kChunk };

// What was decided about one file.
struct Verdict {
  std::string file;            // as given, or as listed (joined to SUMS's
                               // directory)
  std::string signature;       // the signature file; empty for a listed file
  std::string manifest;        // the manifest that lists it; empty otherwise
  std::optional<size_t> line;  // its line in the manifest
  std::optional<int64_t> size;
  Reason reason = Reason::kOk;
  // The words after "FILE: ", e.g. "BAD signature: the file does not
  // match".
  std::string message;
  // The system's or the verification's own text (what tolvex-iso-sign
  // prints), when there is one.
  std::string detail;
  DigestKind digest_kind = DigestKind::kNone;
  Bytes digest;
  std::optional<Bytes> expected;  // a listed file's SHA-256 in the manifest
  // The certificate of the level decided on (verified only when good), the
  // trusted root it chained to, and the trusted directory.
  cert::CertPtr signer;
  cert::CertPtr root;
  std::string store;
  int level = 0;  // 0: no level reached
  bool chunk_signer = false;
  // The signer's validity dates (ISO 8601 UTC) and its state now: "valid",
  // "expired" or "not-yet-valid"; empty when unknown.
  std::string signer_not_before;
  std::string signer_not_after;
  std::string signer_now;
  // The signature's time that a checked time-stamp token proves (ISO 8601
  // UTC), its accuracy and the authority's subject; empty when none.
  std::string time_stamp;
  int64_t time_stamp_accuracy_us = 0;
  std::string time_stamp_authority;
};

// The verdict as text: "FILE: MESSAGE" on one line (control characters
// escaped) and, when verbose, indented lines with the size, the digest, the
// expected digest, the signer and the root. Ends in a line break.
std::string VerdictText(const Verdict& verdict, bool verbose);

// The verdict as one JSON object on one line, ending in a line break; every
// member is present, null where unknown (the schema is in the manual page).
// Text that is not UTF-8 is written with U+FFFD in its place.
std::string VerdictJson(const Verdict& verdict);

// A key's kind in a verdict: "RSA", "SM2", or the key text of
// cert::DescribeCertificate for other keys.
std::string KeyKind(const cert::Certificate& cert);

}  // namespace tolvex::verify

#endif  // TOLVEX_VERIFY_VERDICT_H_
