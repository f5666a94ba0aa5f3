#ifndef TOLVEX_ISOVERIFY_PKCS7_VERIFY_H_
#define TOLVEX_ISOVERIFY_PKCS7_VERIFY_H_

#include <openssl/bn.h>

#include <cstddef>
#include <vector>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/status.h"
#include "cert/cert.h"
#include "cert/trust_dir.h"
#include "cert/trust_store.h"
#include "isoverify/envelope.h"
#include "isoverify/signer_info.h"
#include "isoverify/verify_report.h"

namespace tolvex::isoverify {

// Nested signatures are tried at most this deep (the outer SignedData is
// depth 1) and at most this many times in one verification; a nested
// signature past either bound fails with "[ERR] pkcs#7: too many nested
// signatures".
inline constexpr int kMaxNestingDepth = 32;
inline constexpr int kMaxNestedLevels = 256;

// A SignedData that carries more certificates, or more signer infos, fails as
// one whose certificates, or signer infos, do not parse; the count is known
// from decoding, before anything in the sets is parsed.
inline constexpr size_t kMaxCertificates = 256;
inline constexpr size_t kMaxSignerInfos = 256;

// Verifies sd (the first envelope's SignedData) against the whole-file digest
// or the chunk digest (one of them empty) with store, borrowed for the call:
// the signer must chain to one of its roots, and the message for an
// untrusted signer describes its summary. Accepted: an ok Status; refused:
// an error carrying the message that says why. Nothing is printed. The
// verification spends at most a default cert::VerifyBudget, or budget when one
// is given (the caller can then read what was spent). report, when given, is
// told what the verification decided on (verify_report.h); it changes nothing
// else.
Status Pkcs7SignVerifyWithP7(const SignedData& sd, ByteView digest,
                             ByteView chunk_digest,
                             const cert::TrustStore& store,
                             cert::VerifyBudget* budget = nullptr,
                             VerifyReport* report = nullptr);

// Verifies sd as Pkcs7SignVerifyWithP7 does, nested signatures and budget
// included, but accepts a signer whatever its certificate chains to: for a
// signature checked before it is stored, by a machine that need not trust
// its root. Nothing is printed; report as for Pkcs7SignVerifyWithP7.
Status Pkcs7SignVerifyUnanchored(const SignedData& sd, ByteView digest,
                                 ByteView chunk_digest,
                                 cert::VerifyBudget* budget = nullptr,
                                 VerifyReport* report = nullptr);

// The same with the trust anchors given: the signer certificate must chain to
// one of root_certs. Tries the nested signatures of a level that fails. The
// message for an untrusted signer describes store (when null: root_certs
// alone, from no directory). When the budget runs out, the verification
// ends at once with the message of the step that needed it: "[ERR] pkcs#7:
// failed to parse the sign certificate" for a certificate, the RSA or SM2
// message for a signature check, the trust message for a chain check; no
// further nested signature is tried.
Status pkcs7SignatureVerifyWithSignData(
    const SignedData& sd, ByteView digest, ByteView chunk_digest,
    const std::vector<cert::CertPtr>& root_certs,
    const cert::TrustStoreSummary* store = nullptr,
    cert::VerifyBudget* budget = nullptr);

// Checks signer against digest: its messageDigest attribute must match the
// SHA-256 of the rebuilt signed content, and its signature must verify with
// certificate's key, the check taken from budget. Fails with "failed to
// attr.Value.Bytes is parse", "compare Signature different" or a message of
// verifyFinal.
Status pkcs7SignatureVerifyCustom(ByteView digest, const signerInfo& signer,
                                  const cert::CertPtr& certificate,
                                  cert::VerifyBudget* budget);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_PKCS7_VERIFY_H_
