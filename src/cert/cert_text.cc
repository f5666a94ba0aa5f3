/*
 * Renders a parsed Certificate as human-readable text on one line per field. DescribeCertificate
 * fills a CertText from the views the Certificate already holds. It decodes names and times with
 * OpenSSL and the serial with the DER reader. Names, times and the name of an unrecognised key
 * algorithm pass through OneLineText, which escapes unshowable bytes and cuts at a UTF-8 character
 * boundary. A name, time, fingerprint or serial that cannot be decoded or printed becomes
 * "(unreadable)" rather than failing the whole description.
 */
#include "cert/cert_text.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>

#include "base/der.h"
#include "base/ossl.h"

namespace tolvex::cert {
namespace {

constexpr char kUnreadable[] = "(unreadable)";

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // BIO_get_mem_data returns the buffered length and points data at the bytes; a non-positive
  // length gives an empty string.
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The length of the UTF-8 sequence at s[i] that is safe to show on one
// line, or 0: C0 and C1 controls, DEL, U+2028 and U+2029 give 0, as do
// invalid sequences.
size_t ShowableLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x20 || c == 0x7f) return 0;
  if (c < 0x80) return 1;
  // Lead bytes from 0x80 to 0xC1 get n of 0: they are continuation bytes, or lead bytes that only
  // start overlong 2-byte forms.
  size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  // A lead byte above 0xF4 could only start values above U+10FFFF; i + n past the end means the
  // sequence is cut off.
  if (n == 0 || c > 0xf4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  }
  // 0xff >> (n + 1) keeps the lead byte's payload bits: 0x1F for n of 2, 0x0F for 3, 0x07 for 4.
  uint32_t cp = c & (0xff >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3f);
  // Rejects overlong 3- and 4-byte forms, values above U+10FFFF, surrogates, the C1 controls
  // U+0080 to U+009F, and the line and paragraph separators.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f) ||
      cp == 0x2028 || cp == 0x2029) {
    return 0;
  }
  return n;
}

}  // namespace

std::string OneLineText(std::string_view raw, size_t max_length) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    size_t n = ShowableLength(raw, i);
    std::string piece;
    // An unshowable byte is escaped alone and only one byte is consumed, so each byte of a
    // rejected sequence is escaped on its own; for example E2 80 A8 becomes \E2\80\A8.
    if (n == 0) {
      char hex[4];
      // The escape is three characters plus the terminating NUL, which fits hex[4] exactly.
      std::snprintf(hex, sizeof hex, "\\%02X",
                    static_cast<unsigned char>(raw[i]));
      piece = hex;
      n = 1;
    } else {
      piece = std::string(raw.substr(i, n));
    }
    // Worked example: with max_length 20 and a name of CN= followed by 60 'a's, out reaches 20
    // bytes and the next 'a' would exceed the limit. Characters are then dropped until out plus
    // "..." fits, at 17 bytes, giving CN= with 14 'a's and "..." in 20 bytes.
    if (out.size() + piece.size() > max_length) {
      // Cut at a whole character so that the text stays valid UTF-8.
      while (out.size() + 3 > max_length && !out.empty()) {
        size_t k = out.size() - 1;
        // Walks back over continuation bytes to the start of the last character, so erase removes
        // that character whole.
        while (k > 0 && (static_cast<unsigned char>(out[k]) & 0xc0) == 0x80) {
          --k;
        }
        out.erase(k);
      }
      return out + "...";
    }
    out += piece;
    i += n;
  }
  return out;
}

namespace {

std::string PrintName(const X509_NAME* name, size_t max_length) {
  if (name == nullptr) return kUnreadable;
  if (X509_NAME_entry_count(name) == 0) return "(empty)";
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  // RFC 2253 escaping, but UTF-8 is kept rather than dumped as \XX.
  const unsigned long flags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  // A BIO that could not be created, or a negative return from X509_NAME_print_ex, gives
  // "(unreadable)". Bytes kept by the flags above still pass through OneLineText, which escapes
  // any that are not showable UTF-8.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, flags) < 0) {
    return kUnreadable;
  }
  return OneLineText(BioText(bio.get()), max_length);
}

std::string PrintTime(const ASN1_TIME* t) {
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || t == nullptr ||
      !ASN1_TIME_print_ex(bio.get(), t, ASN1_DTFLGS_ISO8601)) {
    return kUnreadable;
  }
  return OneLineText(BioText(bio.get()), 64);
}

std::string CurveName(Curve curve) {
  switch (curve) {
    case Curve::kP224:
      return "EC P-224";
    case Curve::kP256:
      return "EC P-256";
    case Curve::kP384:
      return "EC P-384";
    case Curve::kP521:
      return "EC P-521";
    case Curve::kSm2:
      return "SM2";
    case Curve::kNone:
      break;
  }
  // Reached only for kNone; the parser sets a curve for every key it marks kEc, so this is a
  // fallback.
  return "EC";
}

std::string KeyText(const Certificate& cert) {
  switch (cert.public_key_algorithm()) {
    case PublicKeyAlgorithm::kRsa:
      if (cert.public_key() == nullptr) return "RSA";
      return "RSA " + std::to_string(EVP_PKEY_get_bits(cert.public_key())) +
             " bits";
    case PublicKeyAlgorithm::kEc:
      return CurveName(cert.curve());
    case PublicKeyAlgorithm::kOther:
      break;
  }
  // For a key type of kOther, the certificate is decoded again only to read the key algorithm's
  // object identifier, since Certificate keeps no record of it.
  ByteView der = cert.der();
  const unsigned char* p = der.data();
  UniquePtr<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ASN1_OBJECT* alg = nullptr;
  X509_PUBKEY* pub = x509 ? X509_get_X509_PUBKEY(x509.get()) : nullptr;
  char name[80] = "";
  if (pub != nullptr &&
      X509_PUBKEY_get0_param(&alg, nullptr, nullptr, nullptr, pub) == 1) {
    // With a no_name of 0, OBJ_obj2txt gives the object's known name, or else its dotted numbers.
    // When decoding fails, name stays empty and the result is "other ()".
    OBJ_obj2txt(name, sizeof name, alg, 0);
  }
  return "other (" + OneLineText(name, 64) + ")";
}

std::string Fingerprint(ByteView der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 gives 32 bytes, so the fingerprint is 32 hex pairs and 31 colons, 95 characters in
  // all.
  if (!EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr)) {
    return kUnreadable;
  }
  return ColonHex(ByteView(md, len));
}

// The serialNumber INTEGER of the to-be-signed part, after the optional
// [0] version.
std::string SerialText(const Certificate& cert) {
  // The serial is kept as its content octets, so a serial of 0x0A1B prints as "0A:1B". A value
  // whose top bit is set also keeps the leading 00 octet that DER requires.
  der::Reader tbs(cert.tbs());
  der::Reader fields;
  der::Element version;
  bool has_version = false;
  ByteView serial;
  if (!tbs.ReadContents(der::kSequence, &fields) ||
      !fields.ReadOptional(der::ContextTag(0, true), &version, &has_version) ||
      !fields.ReadIntegerBytes(&serial)) {
    return kUnreadable;
  }
  return ColonHex(serial);
}

}  // namespace

std::string ColonHex(ByteView octets) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < octets.size(); ++i) {
    if (i > 0) out += ':';
    // octets[i] >> 4 selects the high digit and & 0x0f the low one; for example 0x0A gives "0A".
    out += kDigits[octets[i] >> 4];
    out += kDigits[octets[i] & 0x0f];
  }
  return out;
}

std::string TimeText(ByteView der) {
  const unsigned char* p = der.data();
  // A failed decode leaves t null, which PrintTime turns into "(unreadable)".
  UniquePtr<ASN1_TIME> t(
      d2i_ASN1_TIME(nullptr, &p, static_cast<long>(der.size())));
  return PrintTime(t.get());
}

std::string NameText(ByteView name_der, size_t max_length) {
  const unsigned char* p = name_der.data();
  UniquePtr<X509_NAME> name(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(name_der.size())));
  // Input that does not decode as a DER name stops here, for example the empty SET 31 00.
  if (!name) return kUnreadable;
  return PrintName(name.get(), max_length);
}

CertText DescribeCertificate(const Certificate& cert) {
  CertText text;
  text.subject = NameText(cert.subject());
  text.issuer = NameText(cert.issuer());
  // The times alone, from the validity already parsed: decoding the whole
  // certificate again would decode its key, much the dearest part.
  text.not_before = text.not_after = kUnreadable;
  der::Reader validity(cert.validity());
  der::Reader times;
  der::Element not_before, not_after;
  // Both times stay "(unreadable)" unless the SEQUENCE and both of its elements are read. ReadAny
  // accepts either time type, and full keeps the tag and length that d2i_ASN1_TIME needs.
  if (validity.ReadContents(der::kSequence, &times) &&
      times.ReadAny(&not_before) && times.ReadAny(&not_after)) {
    text.not_before = TimeText(not_before.full);
    text.not_after = TimeText(not_after.full);
  }
  text.key = KeyText(cert);
  text.sha256 = Fingerprint(cert.der());
  text.serial = SerialText(cert);
  return text;
}

}  // namespace tolvex::cert
