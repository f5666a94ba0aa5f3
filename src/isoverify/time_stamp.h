#ifndef TOLVEX_ISOVERIFY_TIME_STAMP_H_
#define TOLVEX_ISOVERIFY_TIME_STAMP_H_

#include "base/bytes.h"
#include "base/status.h"
#include "isoverify/signer_info.h"
#include "isoverify/verify_report.h"

namespace tolvex::isoverify {

// The message of a signer info with more than one time-stamp token
// attribute, or one whose SET holds other than one value.
inline constexpr char kMsgTokenNotOne[] =
    "[ERR] pkcs#7: time-stamp token: not exactly one";

// The oidSignatureTimeStampToken attribute among signer's unsigned
// attributes, with the signature value it stamps (copies; signer may go).
// Never fails: two tokens or values, or values not in a SET, are told as
// kMalformed; a value that does not decode is kept as the token.
SignatureTimeStamp FindTimeStampToken(const signerInfo& signer);

// The check of a token found in a signature that is about to be stored:
// its imprint must be the SHA-256 of the stamped signature value and its
// CMS signature must verify with the certificate it carries; no chain to
// any root is asked for. OK without a token; otherwise fails with
// kMsgTokenNotOne or "[ERR] pkcs#7: " and the check's message. Any thread.
Status CheckTokenUnanchored(const SignatureTimeStamp& stamp);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_TIME_STAMP_H_
