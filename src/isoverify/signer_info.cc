/*
 * Decodes a PKCS #7 SignerInfo into records that view the input. ParseSignerInfo reads the members
 * in order with der::Reader and uses the helpers for the algorithm identifiers, the issuer and
 * serial, and the two optional attribute sets.
 */
#include "isoverify/signer_info.h"

namespace tolvex::isoverify {
namespace {

bool ReadAlgorithm(der::Reader* in, AlgorithmIdentifier* out) {
  der::Reader seq;
  if (!in->ReadContents(der::kSequence, &seq) ||
      !seq.ReadOid(&out->Algorithm)) {
    return false;
  }
  // Parameters stay unset when the SEQUENCE ends after the OID; only the first element after it is
  // taken, and anything further is ignored.
  if (seq.empty()) return true;
  der::Element params;
  if (!seq.ReadAny(&params)) return false;
  out->Parameters = params;
  return true;
}

bool ReadIssuerAndSerial(der::Reader* in, issuerAndSerial* out) {
  der::Reader seq;
  return in->ReadContents(der::kSequence, &seq) &&
         seq.ReadAny(&out->IssuerName) &&
         seq.ReadIntegerBytes(&out->SerialNumber);
}

// An optional [n] IMPLICIT SET OF attribute: every member must be an
// attribute.
bool ReadAttributeSet(der::Reader* in, uint32_t n, AttributeList* out) {
  der::Element set;
  bool present = false;
  if (!in->ReadOptional(der::ContextTag(n, true), &set, &present)) {
    return false;
  }
  // An absent set leaves out empty; a present one must parse in full.
  return !present || AttributeList::Parse(set.content, out);
}

}  // namespace

StatusOr<signerInfo> ParseSignerInfo(ByteView der, ByteView* rest) {
  der::Reader in(der);
  der::Reader seq;
  signerInfo out;
  if (!in.ReadContents(der::kSequence, &seq) || !seq.ReadInt64(&out.Version) ||
      !ReadIssuerAndSerial(&seq, &out.IssuerAndSerialNumber) ||
      !ReadAlgorithm(&seq, &out.DigestAlgorithm) ||
      !ReadAttributeSet(&seq, 0, &out.AuthenticatedAttributes) ||
      !ReadAlgorithm(&seq, &out.DigestEncryptionAlgorithm)) {
    return Error("malformed signer info");
  }
  der::Element digest;
  if (!seq.ReadElement(der::kOctetString, &digest) ||
      !ReadAttributeSet(&seq, 1, &out.UnauthenticatedAttributes)) {
    return Error("malformed signer info");
  }
  // EncryptedDigest views digest's content, so der must outlive the result. rest starts after the
  // whole SEQUENCE, whatever followed inside it.
  out.EncryptedDigest = digest.content;
  *rest = in.rest();
  return out;
}

}  // namespace tolvex::isoverify
