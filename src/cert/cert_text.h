#ifndef TOLVEX_CERT_CERT_TEXT_H_
#define TOLVEX_CERT_CERT_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "cert/cert.h"

namespace tolvex::cert {

// A certificate as people read it.
struct CertText {
  std::string subject;     // NameText of the subject
  std::string issuer;      // NameText of the issuer
  std::string not_before;  // "2026-01-31 12:00:00Z"
  std::string not_after;
  std::string key;     // "RSA 2048 bits", "EC P-256", "SM2", "other (NAME)"
  std::string sha256;  // the DER's SHA-256 as openssl prints it: "AB:CD:..."
  std::string serial;  // the serial number's DER content octets: "0A:1B"
};

// The printed fields of cert. A field that OpenSSL cannot print is
// "(unreadable)".
CertText DescribeCertificate(const Certificate& cert);

// The DER name on one line in RFC 2253 form (most specific attribute first,
// as in "CN=Root,O=Example"), UTF-8 kept; control characters, bytes that are
// not UTF-8 and other line breaks escaped as \XX, so that the text stays on
// one line; cut to at most max_length bytes and ended by "..." when longer.
// An empty name gives "(empty)", one that does not decode "(unreadable)".
std::string NameText(ByteView name_der, size_t max_length = 256);

// A DER UTCTime or GeneralizedTime as the validity dates are printed
// ("2026-01-31 12:00:00Z"); "(unreadable)" when it does not decode.
std::string TimeText(ByteView der);

// Octets as upper-case hexadecimal pairs separated by colons ("0A:1B"), as
// openssl prints fingerprints and serial numbers; "" for none.
std::string ColonHex(ByteView octets);

// text on one line: control characters, bytes that are not UTF-8 and other
// line breaks escaped as \XX; cut as NameText cuts.
std::string OneLineText(std::string_view text, size_t max_length);

}  // namespace tolvex::cert

#endif  // TOLVEX_CERT_CERT_TEXT_H_
