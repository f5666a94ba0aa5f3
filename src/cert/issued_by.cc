/*
 * Decides whether one parsed certificate was signed by another. IssuedBy first requires that
 * subject's issuer name equals issuer's subject name and that issuer has a key. It then dispatches
 * on subject's signature algorithm to an RSA/SHA-256 verifier or an SM2/SM3 verifier. A verifier
 * runs only after the issuer key's algorithm (and, for SM2, its curve) matches and the budget
 * grants one key operation sized by the to-be-signed length. Both verifiers clear the OpenSSL
 * error queue before returning.
 */
#include "cert/issued_by.h"

#include <openssl/err.h>

#include "base/der.h"
#include "base/sm2.h"
#include "base/sm3.h"

namespace tolvex::cert {
namespace {

// Uses EVP one-shot verify with SHA-256 over subject's to-be-signed bytes. Any step that does not
// return 1, including a failed context allocation, gives false.
bool VerifySha256WithRsa(const Certificate& subject, EVP_PKEY* key) {
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  bool ok = ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                                 key) == 1 &&
            EVP_DigestVerify(ctx.get(), subject.signature().data(),
                             subject.signature().size(), subject.tbs().data(),
                             subject.tbs().size()) == 1;
  // Cleared on success and on failure, so errors from a rejected signature don't surface in later
  // OpenSSL calls on this thread.
  ERR_clear_error();
  return ok;
}

// The INTEGER content as an unsigned magnitude; a negative value is refused.
bool Magnitude(ByteView content, ByteView* out) {
  // A set top bit in the first content byte marks a negative two's-complement INTEGER. For
  // example, 0x80 0x01 is refused, while 0x00 0x80 passes unchanged, leading zero included.
  if ((content[0] & 0x80) != 0) return false;
  *out = content;
  return true;
}

// The signature must be a DER SEQUENCE of exactly two non-negative INTEGERs r and s, with nothing
// trailing either the SEQUENCE or its contents.
bool VerifySm2WithSm3(const Certificate& subject, const EVP_PKEY* key) {
  der::Reader sig(subject.signature());
  der::Reader seq;
  ByteView r, s;
  if (!sig.ReadContents(der::kSequence, &seq) || !sig.empty() ||
      !seq.ReadIntegerBytes(&r) || !seq.ReadIntegerBytes(&s) || !seq.empty() ||
      !Magnitude(r, &r) || !Magnitude(s, &s)) {
    return false;
  }
  StatusOr<Bytes> z = Sm2IdentityDigest(key, kSm2DefaultId);
  if (!z.ok()) return false;
  Bytes message = std::move(z).value();
  // The signed message is Z followed by the to-be-signed bytes, and SM3 of that concatenation is
  // what r and s are checked against.
  message.insert(message.end(), subject.tbs().begin(), subject.tbs().end());
  bool ok = sm2VerifyDigest(key, Sm3(message), r, s);
  ERR_clear_error();
  return ok;
}

}  // namespace

bool IssuedBy(const Certificate& subject, const Certificate& issuer,
              VerifyBudget* budget) {
  if (!Equal(subject.issuer(), issuer.subject()) ||
      issuer.public_key() == nullptr) {
    return false;
  }
  // Deferred so that the budget is charged only after the key checks pass. The && chains call it
  // before verifying, so a refused budget gives false without any key operation.
  auto take = [&] { return budget->TakeKeyOperation(subject.tbs().size()); };
  switch (subject.signature_algorithm()) {
    case SignatureAlgorithm::kSha256WithRsa:
      return issuer.public_key_algorithm() == PublicKeyAlgorithm::kRsa &&
             take() && VerifySha256WithRsa(subject, issuer.public_key());
    case SignatureAlgorithm::kSm2WithSm3:
      return issuer.public_key_algorithm() == PublicKeyAlgorithm::kEc &&
             issuer.curve() == Curve::kSm2 && take() &&
             VerifySm2WithSm3(subject, issuer.public_key());
    case SignatureAlgorithm::kOther:
      return false;
  }
  return false;
}

}  // namespace tolvex::cert
