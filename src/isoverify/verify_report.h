#ifndef TOLVEX_ISOVERIFY_VERIFY_REPORT_H_
#define TOLVEX_ISOVERIFY_VERIFY_REPORT_H_

#include <vector>

#include "base/bytes.h"
#include "cert/cert.h"

namespace tolvex::isoverify {

// The step at which a check of a signature file failed; the message of the
// failure stays the text that tolvex-iso-sign prints, this only tells the
// kind apart for front ends that word their own verdicts.
enum class VerifyFailure {
  kNone,
  kNoPemBlock,            // "extract sign file failed!"
  kEnvelope,              // "failed to verify pkcs7"
  kSignInfo,              // certificates or signer infos absent, or a
                          // signer info that does not decode
  kSignCertificate,       // a certificate that does not parse, or none
  kContentInfo,           // the signed content does not decode
  kSignDescription,       // its elfSignDescription does not decode
  kCodeDigest,            // the signed content names another digest
  kAttrValue,             // a messageDigest attribute is not one value
  kSignatureDifferent,    // no messageDigest attribute matches
  kUnsupportedAlgorithm,  // the signer certificate is neither profile
  kSignatureValue,        // the RSA or SM2 signature does not verify
  kUntrusted,             // the signer does not chain to the trusted store
  kTooManyNested,         // past the nesting bounds
};

// Whether a signer info carries a time-stamp token: none, one (whose octets
// may still be garbage), or a malformed one (more than one
// oidSignatureTimeStampToken attribute, one whose values are not a SET or
// are two or more: a token that does not verify).
enum class TokenPresence { kNone, kOne, kMalformed };

// The time-stamp token of a signer info and the signature value it stamps
// (the content octets of its EncryptedDigest); owns copies of both.
struct SignatureTimeStamp {
  TokenPresence presence = TokenPresence::kNone;
  Bytes token;  // the DER ContentInfo, with kOne
  Bytes signature_value;
};

// What a check decided on: the level that was accepted or, for a refusal,
// the level whose message the refusal carries (the last one tried; a
// time-stamp token tried as a nested signature is never that level: the
// level that holds it is told instead, though the message is the try's). Filled
// by the checks that take one; owns (shares) the certificates it names.
struct VerifyReport {
  VerifyFailure failure = VerifyFailure::kNone;
  // 1: the first envelope's SignedData; 2 and more: nested signatures; 0:
  // no level was reached (the file did not decode).
  int level = 0;
  // The signer info checked was the level's chunk signer, not its first
  // signer info.
  bool chunk_signer = false;
  // The digest in force at that level was the chunk digest (a chunk signer,
  // or a level nested in one that had a chunk signer).
  bool chunk_digest = false;
  // The level's first certificate, the signer's, once all its certificates
  // parsed; null before.
  cert::CertPtr signer;
  // Accepted against the trusted store: the trusted certificate that ended
  // the signer's chain; null otherwise.
  cert::CertPtr root;
  // All the level's certificates, signer first, once they parsed.
  std::vector<cert::CertPtr> certificates;
  // The time-stamp token of the signer info checked, once it decoded; only
  // told, never checked by the verification.
  SignatureTimeStamp time_stamp;
};

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_VERIFY_REPORT_H_
