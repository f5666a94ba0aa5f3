#ifndef TOLVEX_ISOVERIFY_SIGNATURE_WRITER_H_
#define TOLVEX_ISOVERIFY_SIGNATURE_WRITER_H_

#include <string>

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

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_SIGNATURE_WRITER_H_
