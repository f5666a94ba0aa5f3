/*
 * Builds RFC 3161 time-stamp requests with OpenSSL. StampImprint hashes the stamped bytes with
 * SHA-256, and MakeRequest puts such a 32-octet digest into a DER TimeStampReq together with a
 * fresh random nonce. The nonce is returned beside the DER so that the caller can later hand it to
 * the token check.
 */
#include "tsp/request.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/ts.h>

#include "base/ossl.h"
#include "tsp/ts_ptr.h"

namespace tolvex::tsp {

namespace {

// Sixteen random octets give the nonce 128 bits.
constexpr size_t kNonceSize = 16;

Status RequestError() { return Error("time-stamp request: cannot be made"); }

}  // namespace

Bytes StampImprint(ByteView data) {
  Bytes digest(32);
  unsigned int size = 0;
  // When hashing fails or returns an unexpected length, the result is empty rather than an error,
  // and MakeRequest then refuses it because it is not 32 octets long.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(),
                 nullptr) != 1 ||
      size != digest.size()) {
    return Bytes();
  }
  return digest;
}

StatusOr<Request> MakeRequest(ByteView sha256) {
  if (sha256.size() != 32) {
    return Error("time-stamp request: the imprint is not a sha-256 digest");
  }
  Request out;
  out.nonce.resize(kNonceSize);
  if (RAND_bytes(out.nonce.data(), static_cast<int>(out.nonce.size())) != 1) {
    return RequestError();
  }
  // A first octet that is never zero keeps the nonce exactly 16 octets long
  // as an INTEGER, so that what the token returns compares octet by octet.
  out.nonce[0] |= 0x80;

  // Each OpenSSL object stays owned by its UniquePtr, so every early return frees whatever had
  // been made so far.
  UniquePtr<TS_REQ> req(TS_REQ_new());
  UniquePtr<X509_ALGOR> algorithm(X509_ALGOR_new());
  UniquePtr<TS_MSG_IMPRINT> imprint(TS_MSG_IMPRINT_new());
  UniquePtr<BIGNUM> nonce_bn(
      BN_bin2bn(out.nonce.data(), static_cast<int>(out.nonce.size()), nullptr));
  if (!req || !algorithm || !imprint || !nonce_bn) return RequestError();
  UniquePtr<ASN1_INTEGER> nonce(BN_to_ASN1_INTEGER(nonce_bn.get(), nullptr));
  if (!nonce ||
      X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL,
                      nullptr) != 1 ||
      TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
      TS_MSG_IMPRINT_set_msg(imprint.get(),
                             const_cast<unsigned char*>(sha256.data()),
                             static_cast<int>(sha256.size())) != 1 ||
      TS_REQ_set_version(req.get(), 1) != 1 ||
      TS_REQ_set_msg_imprint(req.get(), imprint.get()) != 1 ||
      TS_REQ_set_nonce(req.get(), nonce.get()) != 1 ||
      TS_REQ_set_cert_req(req.get(), 1) != 1) {
    return RequestError();
  }
  // The first i2d call has no output buffer and only measures the size. The second call writes the
  // encoding and advances p. A written length that differs from the measured one counts as
  // failure.
  int size = i2d_TS_REQ(req.get(), nullptr);
  if (size <= 0) return RequestError();
  out.der.resize(static_cast<size_t>(size));
  unsigned char* p = out.der.data();
  if (i2d_TS_REQ(req.get(), &p) != size) return RequestError();
  return out;
}

}  // namespace tolvex::tsp
