/*
 * Decodes PKCS #7 signed envelopes from a signature file's DER body, holding each SET OF as a raw
 * element list whose members are parsed only when walked later. ParseSignedEnvelope does the
 * structural decode; NextEnvelope adds the signedData type and Version 1 checks and advances the
 * body; ParseFirstEnvelope checks every envelope of the body but keeps only the first;
 * NestedSignatureOf reads an attribute value as one envelope.
 */
#include "isoverify/envelope.h"

#include <utility>

#include "isoverify/oids.h"

namespace tolvex::isoverify {
namespace {

// The members of a SET OF held raw, whatever their tags.
bool ReadOptionalSet(der::Reader* in, uint32_t n,
                     std::optional<der::ElementList>* out) {
  der::Element set;
  bool present = false;
  // An absent [n] leaves *out untouched, nullopt on a fresh SignedData; a present one, even empty,
  // becomes a list, which is how absent and empty sets stay apart.
  if (!in->ReadOptional(der::ContextTag(n, true), &set, &present)) {
    return false;
  }
  if (!present) return true;
  out->emplace();
  return der::ElementList::Parse(set.content, &**out);
}

bool ReadSignedData(ByteView content, SignedData* out) {
  der::Reader in(content);
  der::Reader seq;
  der::Element algorithms;
  der::Element signers;
  // The order is fixed: Version, DigestAlgorithms, ContentInfo under any tag, optional [0] and
  // [1], then SignerInfos; elements after SignerInfos are never read.
  if (!in.ReadContents(der::kSequence, &seq) || !seq.ReadInt64(&out->Version) ||
      !seq.ReadElement(der::kSet, &algorithms) ||
      !der::ElementList::Parse(algorithms.content, &out->DigestAlgorithms) ||
      !seq.ReadAny(&out->ContentInfo) ||
      !ReadOptionalSet(&seq, 0, &out->Certificates) ||
      !ReadOptionalSet(&seq, 1, &out->RevocationLists) ||
      !seq.ReadElement(der::kSet, &signers)) {
    return false;
  }
  // SignerInfos is required, so it has a value after any successful decode; it is still optional
  // so that a default SignedData can show it absent.
  out->SignerInfos.emplace();
  return der::ElementList::Parse(signers.content, &*out->SignerInfos);
}

}  // namespace

StatusOr<signedEnvelope> ParseSignedEnvelope(ByteView der, ByteView* rest) {
  der::Reader in(der);
  der::Element whole;
  signedEnvelope out;
  if (!in.ReadElement(der::kSequence, &whole)) {
    return Error("malformed signed envelope");
  }
  // Raw spans the tag and length too, not just the content.
  out.Raw = whole.full;
  der::Reader seq(whole.content);
  der::Element content;
  bool present = false;
  // When [0] is absent, content keeps its defaults (Version 0), which NextEnvelope then refuses;
  // elements after [0] inside the SEQUENCE are ignored.
  if (!seq.ReadOid(&out.contentType) ||
      !seq.ReadOptional(der::ContextTag(0, true), &content, &present) ||
      (present && !ReadSignedData(content.content, &out.content))) {
    return Error("malformed signed envelope");
  }
  *rest = in.rest();
  return out;
}

StatusOr<signedEnvelope> NextEnvelope(ByteView* body) {
  StatusOr<signedEnvelope> envelope = ParseSignedEnvelope(*body, body);
  if (!envelope.ok()) return envelope.status();
  if (!Equal(envelope->contentType, oidSignedData)) {
    return Error("signed envelope of another content type");
  }
  if (envelope->content.Version != 1) {
    return Error("signed data of an unsupported version");
  }
  return envelope;
}

StatusOr<signedEnvelope> ParseFirstEnvelope(ByteView body) {
  if (body.empty()) return Error("no signed envelope");
  StatusOr<signedEnvelope> first = NextEnvelope(&body);
  // Each later envelope is decoded and checked, then dropped; any failure among them fails the
  // whole body even though the first is valid.
  while (first.ok() && !body.empty()) {
    StatusOr<signedEnvelope> next = NextEnvelope(&body);
    if (!next.ok()) return next.status();
  }
  return first;
}

std::optional<signedEnvelope> NestedSignatureOf(const attribute& a) {
  if (Equal(a.Type, oidSkippedNested)) return std::nullopt;
  ByteView rest;
  // Value is the attribute's SET, so its content octets must hold exactly one envelope; leftover
  // octets make the attribute no nested signature.
  StatusOr<signedEnvelope> nested = ParseSignedEnvelope(a.Value.content, &rest);
  if (!nested.ok() || !rest.empty()) return std::nullopt;
  return std::move(*nested);
}

}  // namespace tolvex::isoverify
