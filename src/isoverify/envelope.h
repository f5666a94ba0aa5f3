#ifndef TOLVEX_ISOVERIFY_ENVELOPE_H_
#define TOLVEX_ISOVERIFY_ENVELOPE_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/der.h"
#include "base/status.h"
#include "isoverify/attributes.h"

namespace tolvex::isoverify {

// The records below view the octets they were decoded from; those octets
// must outlive them.

// A PKCS #7 SignedData with its members held raw. An absent optional set is
// nullopt, a present but empty one an empty list. A default SignedData (the
// content of an envelope without [0]) has Version 0 and no sets at all. The
// sets are counted when decoded and their members read on each walk, so that
// a set of any length costs no memory.
struct SignedData {
  int64_t Version = 0;
  der::ElementList DigestAlgorithms;
  der::Element ContentInfo;
  std::optional<der::ElementList> Certificates;     // [0] IMPLICIT
  std::optional<der::ElementList> RevocationLists;  // [1] IMPLICIT
  std::optional<der::ElementList> SignerInfos;
};

// ContentInfo { contentType OBJECT IDENTIFIER, content [0] EXPLICIT
// SignedData OPTIONAL }, with its complete encoding.
struct signedEnvelope {
  ByteView Raw;
  ByteView contentType;  // the identifier's content octets
  SignedData content;
};

// Decodes one envelope at the start of der, without looking at its content
// type or version; *rest gets the octets after it. Fails on malformed DER or
// a wrong structure.
StatusOr<signedEnvelope> ParseSignedEnvelope(ByteView der, ByteView* rest);

// The next envelope of a signature file's DER body, which must be of type
// signedData with Version 1; *body loses its octets. Fails as
// ParseSignedEnvelope does, or for another type or version.
StatusOr<signedEnvelope> NextEnvelope(ByteView* body);

// Decodes the DER body of a signature file: one or more envelopes back to
// back (NextEnvelope), up to its last octet. Fails when any of them does not
// decode, or body is empty. Only the first envelope, the one that is
// verified, is kept: the memory taken does not grow with the number of
// envelopes. The result views body.
StatusOr<signedEnvelope> ParseFirstEnvelope(ByteView body);

// The nested signature that an unauthenticated attribute of a first signer
// info carries: a value of exactly one envelope (ParseSignedEnvelope), under
// any type but the one that marks a signature never to be tried
// (oidSkippedNested). Empty for any other attribute. Views a's octets.
std::optional<signedEnvelope> NestedSignatureOf(const attribute& a);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_ENVELOPE_H_
