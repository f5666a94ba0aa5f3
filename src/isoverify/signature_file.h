#ifndef TOLVEX_ISOVERIFY_SIGNATURE_FILE_H_
#define TOLVEX_ISOVERIFY_SIGNATURE_FILE_H_

#include "base/bytes.h"
#include "base/status.h"
#include "cert/trust_store.h"
#include "isoverify/envelope.h"
#include "isoverify/verify_report.h"

namespace tolvex::isoverify {

// Which signers a check of a signature file accepts: one whose certificate
// chains to a trust store, or with kNone any. A store is borrowed: it must
// outlive the check.
class Anchor {
 public:
  // Any signer: every step but the chain to a trusted store, for a signature
  // checked before it is stored, by a machine that need not trust its root.
  static const Anchor kNone;

  // One whose certificate chains to store, such as the process's
  // (cert::ProcessTrustStore) or a test's own.
  Anchor(const cert::TrustStore& store)  // NOLINT: a store anchors a check
      : store_(&store) {}

  // The store a signer must chain to; null for kNone.
  const cert::TrustStore* store() const { return store_; }

 private:
  constexpr Anchor() = default;
  const cert::TrustStore* store_ = nullptr;
};

// A signature file's content decoded down to its first envelope, the one
// that is verified. Owns the DER body that the envelope views; moves keep
// the view valid, copies are not made.
class DecodedSignatureFile {
 public:
  DecodedSignatureFile(DecodedSignatureFile&&) = default;
  DecodedSignatureFile& operator=(DecodedSignatureFile&&) = default;
  DecodedSignatureFile(const DecodedSignatureFile&) = delete;
  DecodedSignatureFile& operator=(const DecodedSignatureFile&) = delete;

  // The DER body of the first PEM block, and its first envelope.
  ByteView body() const { return body_; }
  const signedEnvelope& first() const { return first_; }

 private:
  friend StatusOr<DecodedSignatureFile> DecodeSignatureFile(ByteView,
                                                            VerifyReport*);
  DecodedSignatureFile() = default;
  Bytes body_;
  signedEnvelope first_;
};

// The first two steps of a check: the first PEM block is decoded and its
// DER body must split into envelopes that all decode (ParseFirstEnvelope).
// Fails with "extract sign file failed!" when there is no PEM block or it is
// empty and "failed to verify pkcs7" when an envelope does not decode (the
// decoder's own text is not shown); report, when given, is told which
// (kNoPemBlock, kEnvelope). Prints nothing. Any thread may call it.
StatusOr<DecodedSignatureFile> DecodeSignatureFile(
    ByteView sign_file, VerifyReport* report = nullptr);

// The last step: the first envelope's SignedData verified against the
// file's whole-file digest or its chunk digest (exactly one is not empty)
// by Pkcs7SignVerifyWithP7 with anchor's store, or Pkcs7SignVerifyUnanchored
// for kNone. Fails with the code kRefused and the verification's message
// when the signature is refused. report, when given, is told what the
// verification decided on. Prints nothing. Any thread may call it.
Status VerifyDecodedSignature(const DecodedSignatureFile& decoded,
                              ByteView digest, ByteView chunk_digest,
                              Anchor anchor, VerifyReport* report = nullptr);

// The check of a signature file's content against the file's whole-file
// digest or its chunk digest: DecodeSignatureFile, then
// VerifyDecodedSignature, with their messages and report. Prints nothing.
// Any thread may call it.
Status VerifySignatureFile(ByteView sign_file, ByteView digest,
                           ByteView chunk_digest, Anchor anchor,
                           VerifyReport* report = nullptr);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_SIGNATURE_FILE_H_
