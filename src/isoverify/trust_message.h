#ifndef TOLVEX_ISOVERIFY_TRUST_MESSAGE_H_
#define TOLVEX_ISOVERIFY_TRUST_MESSAGE_H_

#include <string>

#include "cert/cert.h"
#include "cert/trust_dir.h"

namespace tolvex::isoverify {

// The one-line message for a signer whose certificate does not chain to the
// trusted store: "[ERR] pkcs#7: the sign certificate is not trusted: " with
// the signer's subject and issuer, how many trusted certificates were loaded
// and from where, and the first file of the directory that the store skips
// with what to do about it.
std::string UntrustedSignerMessage(const cert::Certificate& signer,
                                   const cert::TrustStoreSummary& store);

// That message without its "[ERR] pkcs#7: the sign certificate is not
// trusted: " prefix: "subject \"...\", issuer \"...\"; it does not chain
// to ...".
std::string UntrustedSignerDetail(const cert::Certificate& signer,
                                  const cert::TrustStoreSummary& store);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_TRUST_MESSAGE_H_
