#include <openssl/rsa.h>

#include "base/sm2.h"
#include "base/sm3.h"
#include "isoverify/content.h"
#include "isoverify/messages.h"
#include "isoverify/pkcs7_verify.h"
#include "sha256/sha256.h"

namespace tolvex::isoverify {
namespace {

// RSASSA-PKCS1-v1_5 with SHA-256: signature over the message whose SHA-256
// is hash.
bool RsaVerifySha256(EVP_PKEY* key, ByteView hash, ByteView signature) {
  UniquePtr<EVP_PKEY_CTX> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(),
                         hash.data(), hash.size()) == 1;
}

}  // namespace

Status contentInfo::verifyFinal(ByteView md, const cert::CertPtr& certificate,
                                const signerInfo& signer,
                                cert::VerifyBudget* budget) const {
  StatusOr<cert::publicKeys> keys =
      cert::CertInfo{certificate, {}}.GetPublicKey();
  if (!keys.ok()) return Error(kMsgUnsupportedAlgorithm);
  SignedAttributes attrs = addAttribute(md);
  ByteView signature = signer.EncryptedDigest;

  if (keys->Rp) {
    StatusOr<Bytes> h = sha256::Sha256(attrs.octets);
    if (!h.ok() || !budget->TakeKeyOperation(attrs.octets.size()) ||
        !RsaVerifySha256(keys->Rp.get(), *h, signature)) {
      return Error(kMsgRsaFailed);
    }
    return OkStatus();
  }

  // SM2: r is the first 32 octets, s all the others, neither DER-wrapped;
  // SM3 of the signed octets is the message hash itself (no Z in front).
  Bytes h = Sm3(attrs.octets);
  if (signature.size() < 32 || !budget->TakeKeyOperation(attrs.octets.size())) {
    return Error(kMsgSm2Failed);
  }
  UniquePtr<BIGNUM> r = BigIntBin2bn(signature.first(32));
  UniquePtr<BIGNUM> s = BigIntBin2bn(signature.subspan(32));
  if (!sm2VerifyDigest(keys->Sp.get(), h, r.get(), s.get())) {
    return Error(kMsgSm2Failed);
  }
  return OkStatus();
}

}  // namespace tolvex::isoverify
