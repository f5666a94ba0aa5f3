/*
 * Encodes and decodes the signed content: an elfSignDescription (a version and the code digest)
 * carried in a ContentInfo whose constructed [0] holds its DER. marshalElfSignDescription and
 * setContentInfo build that structure from a digest; the parsers read it back and leave the octets
 * after it in *rest for the caller to judge.
 */
#include "isoverify/content.h"

#include "isoverify/oids.h"

namespace tolvex::isoverify {

StatusOr<elfSignDescription> ParseElfSignDescription(ByteView der,
                                                     ByteView* rest) {
  der::Reader in(der);
  der::Reader seq;
  elfSignDescription out;
  if (!in.ReadContents(der::kSequence, &seq) ||
      !seq.ReadIntegerBytes(&out.Version) || !seq.ReadAny(&out.CodeDigest)) {
    return Error("malformed sign description");
  }
  *rest = in.rest();
  return out;
}

Bytes marshalElfSignDescription(ByteView digest) {
  der::Writer body;
  // The version written is always 1; for an empty digest the whole result is 30 05 02 01 01 04 00.
  body.AddInt64(1);
  body.AddOctetString(digest);
  return der::Encode(der::kSequence, body.bytes());
}

Bytes contentInfo::Marshal() const {
  der::Writer body;
  body.AddOid(ContentType);
  body.AddElement(der::ContextTag(0, true), Content);
  return der::Encode(der::kSequence, body.bytes());
}

SignedAttributes contentInfo::addAttribute(ByteView md) const {
  return BuildSignedAttributes(ContentType, md);
}

StatusOr<contentInfo> ParseContentInfo(ByteView der, ByteView* rest) {
  der::Reader in(der);
  der::Reader seq;
  ByteView type;
  der::Element content;
  if (!in.ReadContents(der::kSequence, &seq) || !seq.ReadOid(&type) ||
      !seq.ReadElement(der::ContextTag(0, true), &content)) {
    return Error("malformed content info");
  }
  *rest = in.rest();
  // Copies the identifier and the [0] content octets, so the result outlives der; the content type
  // itself is not checked against oidSignContent.
  return contentInfo{Bytes(type.begin(), type.end()),
                     Bytes(content.content.begin(), content.content.end())};
}

contentInfo setContentInfo(ByteView ed) {
  return contentInfo{Bytes(oidSignContent.begin(), oidSignContent.end()),
                     Bytes(ed.begin(), ed.end())};
}

}  // namespace tolvex::isoverify
