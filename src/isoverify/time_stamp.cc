#include "isoverify/time_stamp.h"

#include <string>

#include "isoverify/oids.h"
#include "tsp/request.h"
#include "tsp/token.h"

namespace tolvex::isoverify {

SignatureTimeStamp FindTimeStampToken(const signerInfo& signer) {
  SignatureTimeStamp stamp;
  stamp.signature_value.assign(signer.EncryptedDigest.begin(),
                               signer.EncryptedDigest.end());
  for (const attribute& a : signer.UnauthenticatedAttributes) {
    if (!Equal(a.Type, oidSignatureTimeStampToken)) continue;
    // A second attribute makes the token ambiguous: which time would be
    // the signature's is not for the verifier to pick.
    if (stamp.presence != TokenPresence::kNone) {
      stamp.presence = TokenPresence::kMalformed;
      stamp.token.clear();
      return stamp;
    }
    if (a.Value.tag != der::kSet) {
      stamp.presence = TokenPresence::kMalformed;
      return stamp;
    }
    der::Reader values(a.Value.content);
    der::Element value;
    // A value that does not decode is one garbled token, for the token's
    // check to refuse as malformed; two values are two tokens.
    ByteView token = a.Value.content;
    if (values.ReadAny(&value)) {
      if (!values.empty()) {
        stamp.presence = TokenPresence::kMalformed;
        return stamp;
      }
      token = value.full;
    }
    stamp.presence = TokenPresence::kOne;
    stamp.token.assign(token.begin(), token.end());
  }
  return stamp;
}

Status CheckTokenUnanchored(const SignatureTimeStamp& stamp) {
  switch (stamp.presence) {
    case TokenPresence::kNone:
      return OkStatus();
    case TokenPresence::kMalformed:
      return Error(kMsgTokenNotOne);
    case TokenPresence::kOne:
      break;
  }
  tsp::TokenCheck check;
  check.imprint = tsp::StampImprint(stamp.signature_value);
  check.chain = false;
  StatusOr<tsp::TokenInfo> info = tsp::CheckToken(stamp.token, check);
  if (!info.ok()) {
    return Error("[ERR] pkcs#7: " + std::string(info.status().message()));
  }
  return OkStatus();
}

}  // namespace tolvex::isoverify
