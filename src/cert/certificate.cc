#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/der.h"
#include "base/pem.h"
#include "cert/cert.h"

namespace tolvex::cert {
namespace {

// Object identifiers as their DER content octets, compared as bytes.
constexpr uint8_t kOidRsaEncryption[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                         0x0D, 0x01, 0x01, 0x01};
constexpr uint8_t kOidEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE,
                                       0x3D, 0x02, 0x01};
constexpr uint8_t kOidSha256WithRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                         0x0D, 0x01, 0x01, 0x0B};
constexpr uint8_t kOidSm2WithSm3[] = {0x2A, 0x81, 0x1C, 0xCF,
                                      0x55, 0x01, 0x83, 0x75};

struct CurveEntry {
  ByteView oid;
  Curve curve;
  int nid;
};
constexpr uint8_t kOidP224[] = {0x2B, 0x81, 0x04, 0x00, 0x21};
constexpr uint8_t kOidP256[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr uint8_t kOidP384[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
constexpr uint8_t kOidP521[] = {0x2B, 0x81, 0x04, 0x00, 0x23};
constexpr uint8_t kOidSm2Curve[] = {0x2A, 0x81, 0x1C, 0xCF,
                                    0x55, 0x01, 0x82, 0x2D};
constexpr CurveEntry kCurves[] = {
    {kOidP224, Curve::kP224, NID_secp224r1},
    {kOidP256, Curve::kP256, NID_X9_62_prime256v1},
    {kOidP384, Curve::kP384, NID_secp384r1},
    {kOidP521, Curve::kP521, NID_secp521r1},
    {kOidSm2Curve, Curve::kSm2, NID_sm2},
};

// The extensions that a chain check may meet marked critical without
// refusing the certificate, as the last octet of id-ce (2.5.29.n): those it
// processes (basicConstraints, keyUsage) and those that ask nothing of a
// verifier that accepts any policy and any purpose (subjectKeyIdentifier,
// subjectAltName, issuerAltName, certificatePolicies,
// authorityKeyIdentifier, extKeyUsage). Name constraints, policy
// constraints, policy mappings and inhibitAnyPolicy are not enforced here,
// so a certificate marking them critical is refused.
constexpr uint8_t kKnownIdCe[] = {14, 15, 17, 18, 19, 32, 35, 37};

bool IsKnownExtension(ByteView oid) {
  if (oid.size() != 3 || oid[0] != 0x55 || oid[1] != 0x1D) return false;
  for (uint8_t n : kKnownIdCe) {
    if (oid[2] == n) return true;
  }
  return false;
}

Status Malformed() { return Error("x509: malformed certificate"); }

// Leaves no OpenSSL error behind for unrelated later checks of the queue.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

// A DER INTEGER content that is at least 1.
bool IsPositive(ByteView content) {
  if (content.empty() || (content[0] & 0x80) != 0) return false;
  for (uint8_t b : content) {
    if (b != 0) return true;
  }
  return false;
}

// Demands on an RSA SubjectPublicKeyInfo that OpenSSL does not make.
Status CheckRsaKey(der::Reader params, ByteView key_bits) {
  der::Element null_param;
  if (!params.ReadElement(der::kNull, &null_param) ||
      !null_param.content.empty() || !params.empty()) {
    return Error("x509: RSA key missing NULL parameters");
  }
  if (key_bits.empty() || key_bits[0] != 0) return Malformed();
  der::Reader bits(key_bits.subspan(1));
  der::Reader seq;
  ByteView modulus, exponent;
  if (!bits.ReadContents(der::kSequence, &seq) || !bits.empty() ||
      !seq.ReadIntegerBytes(&modulus) || !seq.ReadIntegerBytes(&exponent) ||
      !seq.empty()) {
    return Malformed();
  }
  if (!IsPositive(modulus)) return Error("x509: RSA modulus is not positive");
  if (!IsPositive(exponent)) {
    return Error("x509: RSA public exponent is not positive");
  }
  // Above 2^31 - 1 (more than four octets, a positive INTEGER's top bit
  // being clear) each check would cost as much as a private-key operation.
  if (exponent.size() > 4) {
    return Error("x509: RSA public exponent is too large");
  }
  return OkStatus();
}

// The curve of an id-ecPublicKey key, checking that its point decodes to a
// finite point of that curve.
StatusOr<Curve> CheckEcKey(der::Reader params, ByteView key_bits) {
  ByteView curve_oid;
  const CurveEntry* entry = nullptr;
  if (params.ReadOid(&curve_oid) && params.empty()) {
    for (const CurveEntry& c : kCurves) {
      if (Equal(curve_oid, c.oid)) entry = &c;
    }
  }
  if (entry == nullptr) return Error("x509: unsupported elliptic curve");

  Status bad_point = Error("x509: invalid elliptic curve point");
  if (key_bits.empty() || key_bits[0] != 0) return bad_point;
  ByteView point = key_bits.subspan(1);
  UniquePtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(entry->nid));
  if (!group) return bad_point;
  UniquePtr<EC_POINT> p(EC_POINT_new(group.get()));
  if (!p ||
      EC_POINT_oct2point(group.get(), p.get(), point.data(), point.size(),
                         nullptr) != 1 ||
      EC_POINT_is_at_infinity(group.get(), p.get())) {
    return bad_point;
  }
  return entry->curve;
}

// Whether the rest of a to-be-signed part after the subject's key holds a
// critical extension that IsKnownExtension does not name. Extensions that
// this strict reading cannot read count as such.
bool HasUnknownCriticalExtension(der::Reader rest) {
  der::Element unique_id, extensions;
  bool present = false;
  if (!rest.ReadOptional(der::ContextTag(1, false), &unique_id, &present) ||
      !rest.ReadOptional(der::ContextTag(2, false), &unique_id, &present) ||
      !rest.ReadOptional(der::ContextTag(3, true), &extensions, &present)) {
    return true;
  }
  if (!present) return false;
  der::Reader outer(extensions.content);
  der::Reader list;
  if (!outer.ReadContents(der::kSequence, &list) || !outer.empty()) {
    return true;
  }
  while (!list.empty()) {
    der::Reader ext;
    ByteView oid;
    der::Element critical, value;
    bool has_critical = false;
    if (!list.ReadContents(der::kSequence, &ext) || !ext.ReadOid(&oid) ||
        !ext.ReadOptional(der::kBoolean, &critical, &has_critical) ||
        !ext.ReadElement(der::kOctetString, &value) || !ext.empty()) {
      return true;
    }
    const bool is_critical = has_critical && critical.content.size() == 1 &&
                             critical.content[0] != 0;
    if (is_critical && !IsKnownExtension(oid)) return true;
  }
  return false;
}

size_t OffsetIn(ByteView whole, ByteView part) {
  return static_cast<size_t>(part.data() - whole.data());
}

}  // namespace

StatusOr<CertPtr> parseCertificate(ByteView der) {
  ErrorQueueGuard clear_errors;
  auto cert = std::make_shared<Certificate>();
  cert->der_.assign(der.begin(), der.end());
  ByteView all(cert->der_);

  const unsigned char* p = all.data();
  UniquePtr<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(all.size())));
  if (!x509) return Malformed();
  if (p != all.data() + all.size()) {
    return Error("x509: trailing data after certificate");
  }

  // The views come from our own strict reading of the original octets, so
  // that signatures are checked over exactly what the issuer signed.
  der::Reader top(all);
  der::Reader body;
  der::Element tbs, outer_alg, sig;
  if (!top.ReadContents(der::kSequence, &body) || !top.empty() ||
      !body.ReadElement(der::kSequence, &tbs) ||
      !body.ReadElement(der::kSequence, &outer_alg) ||
      !body.ReadElement(der::kBitString, &sig) || !body.empty() ||
      sig.content.empty()) {
    return Malformed();
  }

  der::Reader t(tbs.content);
  der::Element version, serial, issuer, validity, subject, spki;
  der::Reader sig_alg;
  ByteView sig_oid;
  bool has_version = false;
  if (!t.ReadOptional(der::ContextTag(0, true), &version, &has_version) ||
      !t.ReadElement(der::kInteger, &serial) ||
      !t.ReadContents(der::kSequence, &sig_alg) || !sig_alg.ReadOid(&sig_oid) ||
      !t.ReadElement(der::kSequence, &issuer) ||
      !t.ReadElement(der::kSequence, &validity) ||
      !t.ReadElement(der::kSequence, &subject) ||
      !t.ReadElement(der::kSequence, &spki)) {
    return Malformed();
  }

  der::Reader s(spki.content);
  der::Reader key_alg;
  der::Element key_bits;
  ByteView key_oid;
  if (!s.ReadContents(der::kSequence, &key_alg) || !key_alg.ReadOid(&key_oid) ||
      !s.ReadElement(der::kBitString, &key_bits) || !s.empty()) {
    return Malformed();
  }

  cert->tbs_ = {OffsetIn(all, tbs.full), tbs.full.size()};
  cert->issuer_ = {OffsetIn(all, issuer.full), issuer.full.size()};
  cert->subject_ = {OffsetIn(all, subject.full), subject.full.size()};
  cert->validity_ = {OffsetIn(all, validity.full), validity.full.size()};
  cert->signature_ = {OffsetIn(all, sig.content) + 1, sig.content.size() - 1};

  if (Equal(sig_oid, kOidSha256WithRsa)) {
    cert->signature_algorithm_ = SignatureAlgorithm::kSha256WithRsa;
  } else if (Equal(sig_oid, kOidSm2WithSm3)) {
    cert->signature_algorithm_ = SignatureAlgorithm::kSm2WithSm3;
  }

  EVP_PKEY* key = X509_get0_pubkey(x509.get());
  if (Equal(key_oid, kOidRsaEncryption)) {
    if (Status st = CheckRsaKey(key_alg, key_bits.content); !st.ok()) return st;
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return Malformed();
    cert->key_algorithm_ = PublicKeyAlgorithm::kRsa;
  } else if (Equal(key_oid, kOidEcPublicKey)) {
    StatusOr<Curve> curve = CheckEcKey(key_alg, key_bits.content);
    if (!curve.ok()) return curve.status();
    // OpenSSL types keys on the SM2 curve "SM2", the others "EC".
    if (key == nullptr ||
        (!EVP_PKEY_is_a(key, "EC") && !EVP_PKEY_is_a(key, "SM2"))) {
      return Error("x509: invalid elliptic curve point");
    }
    cert->key_algorithm_ = PublicKeyAlgorithm::kEc;
    cert->curve_ = *curve;
  }
  if (key != nullptr) {
    EVP_PKEY_up_ref(key);
    cert->key_.reset(key);
  }

  // Malformed extensions make OpenSSL flag the certificate invalid; such a
  // certificate is never taken as an issuer of others.
  const uint32_t flags = X509_get_extension_flags(x509.get());
  const bool invalid = (flags & EXFLAG_INVALID) != 0;
  cert->is_ca_ = !invalid && (flags & EXFLAG_CA) != 0;
  cert->has_key_usage_ = invalid || (flags & EXFLAG_KUSAGE) != 0;
  cert->key_cert_sign_ =
      !invalid && (flags & EXFLAG_KUSAGE) != 0 &&
      (X509_get_key_usage(x509.get()) & KU_KEY_CERT_SIGN) != 0;
  cert->path_len_ = cert->is_ca_ ? X509_get_pathlen(x509.get()) : -1;
  cert->unknown_critical_extension_ = HasUnknownCriticalExtension(t);
  return CertPtr(std::move(cert));
}

StatusOr<CertPtr> readCertificatePem(std::string_view text) {
  std::optional<Bytes> block = DecodeFirstPemBlock(text);
  if (!block) return Error("failed to decode certificate request");
  return parseCertificate(*block);
}

}  // namespace tolvex::cert
