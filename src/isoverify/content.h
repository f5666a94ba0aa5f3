#ifndef TOLVEX_ISOVERIFY_CONTENT_H_
#define TOLVEX_ISOVERIFY_CONTENT_H_

#include "base/bytes.h"
#include "base/der.h"
#include "base/status.h"
#include "cert/cert.h"
#include "isoverify/attributes.h"
#include "isoverify/signer_info.h"

namespace tolvex::isoverify {

// The signed content: SEQUENCE { Version INTEGER, CodeDigest any }, the
// digest being CodeDigest's content octets. Views the decoded octets.
struct elfSignDescription {
  ByteView Version;  // the INTEGER's content octets, any value
  der::Element CodeDigest;
};

// Decodes one elfSignDescription at the start of der (Version required,
// elements after CodeDigest ignored); *rest gets the octets after it.
StatusOr<elfSignDescription> ParseElfSignDescription(ByteView der,
                                                     ByteView* rest);

// The DER of elfSignDescription {Version 1, CodeDigest OCTET STRING digest}:
// 30 25 02 01 01 04 20 || digest for 32 octets.
Bytes marshalElfSignDescription(ByteView digest);

// ContentInfo { ContentType OBJECT IDENTIFIER, Content [0] EXPLICIT }.
// Owns its octets: ContentType holds the identifier's content octets, Content
// the content octets of the [0] element (an encoded elfSignDescription).
struct contentInfo {
  Bytes ContentType;
  Bytes Content;

  // The DER of the ContentInfo, Content under a constructed [0].
  Bytes Marshal() const;

  // The two signed attributes (contentType = ContentType, messageDigest =
  // md), sorted, with the signed octets.
  SignedAttributes addAttribute(ByteView md) const;

  // Checks signer's EncryptedDigest over the signed attributes rebuilt from
  // md with certificate's key, RSA with SHA-256 or SM2 with SM3, the check
  // taken from budget. Fails with "unsupported encryption algorithm",
  // "RSA 签名验证失败" or "SM2 签名验证失败" (also when budget refuses the
  // check).
  Status verifyFinal(ByteView md, const cert::CertPtr& certificate,
                     const signerInfo& signer,
                     cert::VerifyBudget* budget) const;
};

// Decodes one ContentInfo at the start of der; the [0] Content must be
// present. *rest gets the octets after it.
StatusOr<contentInfo> ParseContentInfo(ByteView der, ByteView* rest);

// contentInfo {oidSignContent, [0] holding ed}.
contentInfo setContentInfo(ByteView ed);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_CONTENT_H_
