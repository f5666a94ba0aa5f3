#ifndef TOLVEX_ISOVERIFY_SIGNATURE_WRITER_H_
#define TOLVEX_ISOVERIFY_SIGNATURE_WRITER_H_

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/status.h"
#include "isoverify/signer_chain.h"
#include "isoverify/signing_key.h"

// The maker of signature files, beside their check (signature_file.h): PEM
// text ("PKCS7") around one ContentInfo envelope holding a PKCS #7
// SignedData over the file's digests. The signing server answers with it,
// and the tests' valid files are made by it.
namespace tolvex::isoverify {

// The signature file over digest (32 bytes, the whole-file SHA-256): one
// signer info signing the signed content {1, digest}; with a non-empty
// chunk_digest also a chunk signer over it, carried in the signer info's
// unauthenticated attributes. Every certificate of certs is included. Fails
// with the key's error. Any thread may call it, with a key that may sign
// from several threads.
StatusOr<std::string> BuildSignatureFile(SigningKey& key,
                                         const SignerCertificates& certs,
                                         ByteView digest,
                                         ByteView chunk_digest);

// A signature file signed but not yet encoded, so that a time-stamp token
// over one signature value can join the signer info it stamps: each signer
// info as its fields up to and including the signature value, and the
// signature value alone. Owns copies of everything it holds.
struct SignedParts {
  struct Signer {
    Bytes fields;     // version .. encryptedDigest, DER, concatenated
    Bytes signature;  // the encryptedDigest's content octets
  };
  Bytes digest;
  bool sm2 = false;
  std::vector<Bytes> chain;
  Signer first;
  std::optional<Signer> chunk;

  // The signature value a time-stamp covers: the chunk signer's when there
  // is one, the first signer info's otherwise.
  ByteView StampedSignature() const;
};

// The signatures of BuildSignatureFile, made once; fails with the key's
// error. Threads as BuildSignatureFile.
StatusOr<SignedParts> SignParts(SigningKey& key,
                                const SignerCertificates& certs,
                                ByteView digest, ByteView chunk_digest);

// The PEM signature file of parts; a non-empty token (the DER ContentInfo
// of a TimeStampToken over StampedSignature()) goes into the unsigned
// attributes of the signer info whose signature it stamps, as attribute
// oidSignatureTimeStampToken with the token as its one value. Any thread.
std::string EncodeSignatureFile(const SignedParts& parts, ByteView token);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_SIGNATURE_WRITER_H_
