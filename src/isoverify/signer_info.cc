#include "isoverify/signer_info.h"

namespace tolvex::isoverify {
namespace {

bool readAlgorithm(der::Reader* in, algorithmIdentifier* out) {
  der::Reader seq;
  if (!in->ReadContents(der::kSequence, &seq) ||
      !seq.ReadOid(&out->Algorithm)) {
    return false;
  }
  if (seq.empty()) return true;
  der::Element params;
  if (!seq.ReadAny(&params)) return false;
  out->Parameters = params;
  return true;
}

bool readIssuerAndSerial(der::Reader* in, issuerAndSerial* out) {
  der::Reader seq;
  return in->ReadContents(der::kSequence, &seq) &&
         seq.ReadAny(&out->IssuerName) &&
         seq.ReadIntegerBytes(&out->SerialNumber);
}

// An optional [n] IMPLICIT SET OF attribute: every member must be an
// attribute.
bool readAttributeSet(der::Reader* in, uint32_t n, attributeList* out) {
  der::Element set;
  bool present = false;
  if (!in->ReadOptional(der::ContextTag(n, true), &set, &present)) {
    return false;
  }
  return !present || attributeList::Parse(set.content, out);
}

}  // namespace

StatusOr<signerInfo> parseSignerInfo(ByteView der, ByteView* rest) {
  der::Reader in(der);
  der::Reader seq;
  signerInfo out;
  if (!in.ReadContents(der::kSequence, &seq) || !seq.ReadInt64(&out.Version) ||
      !readIssuerAndSerial(&seq, &out.IssuerAndSerialNumber) ||
      !readAlgorithm(&seq, &out.DigestAlgorithm) ||
      !readAttributeSet(&seq, 0, &out.AuthenticatedAttributes) ||
      !readAlgorithm(&seq, &out.DigestEncryptionAlgorithm)) {
    return Error("malformed signer info");
  }
  der::Element digest;
  if (!seq.ReadElement(der::kOctetString, &digest) ||
      !readAttributeSet(&seq, 1, &out.UnauthenticatedAttributes)) {
    return Error("malformed signer info");
  }
  out.EncryptedDigest = digest.content;
  *rest = in.rest();
  return out;
}

}  // namespace tolvex::isoverify
