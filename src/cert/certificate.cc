#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/der.h"
#include "base/pem.h"
#include "cert/cert.h"

namespace tolvex::cert {
namespace {

constexpr std::string_view kOidRsaEncryption = "1.2.840.113549.1.1.1";
constexpr std::string_view kOidEcPublicKey = "1.2.840.10045.2.1";
constexpr std::string_view kOidSha256WithRsa = "1.2.840.113549.1.1.11";
constexpr std::string_view kOidSm2WithSm3 = "1.2.156.10197.1.501";

struct CurveEntry {
  std::string_view oid;
  Curve curve;
  int nid;
};
constexpr CurveEntry kCurves[] = {
    {"1.3.132.0.33", Curve::kP224, NID_secp224r1},
    {"1.2.840.10045.3.1.7", Curve::kP256, NID_X9_62_prime256v1},
    {"1.3.132.0.34", Curve::kP384, NID_secp384r1},
    {"1.3.132.0.35", Curve::kP521, NID_secp521r1},
    {"1.2.156.10197.1.301", Curve::kSm2, NID_sm2},
};

bool OidIs(ByteView oid, std::string_view dotted) {
  return Equal(oid, der::OidFromText(dotted));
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
  return OkStatus();
}

// The curve of an id-ecPublicKey key, checking that its point decodes to a
// finite point of that curve.
StatusOr<Curve> CheckEcKey(der::Reader params, ByteView key_bits) {
  ByteView curve_oid;
  const CurveEntry* entry = nullptr;
  if (params.ReadOid(&curve_oid) && params.empty()) {
    for (const CurveEntry& c : kCurves) {
      if (OidIs(curve_oid, c.oid)) entry = &c;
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
  cert->signature_ = {OffsetIn(all, sig.content) + 1, sig.content.size() - 1};

  if (OidIs(sig_oid, kOidSha256WithRsa)) {
    cert->signature_algorithm_ = SignatureAlgorithm::kSha256WithRsa;
  } else if (OidIs(sig_oid, kOidSm2WithSm3)) {
    cert->signature_algorithm_ = SignatureAlgorithm::kSm2WithSm3;
  }

  EVP_PKEY* key = X509_get0_pubkey(x509.get());
  if (OidIs(key_oid, kOidRsaEncryption)) {
    if (Status st = CheckRsaKey(key_alg, key_bits.content); !st.ok()) return st;
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return Malformed();
    cert->key_algorithm_ = PublicKeyAlgorithm::kRsa;
  } else if (OidIs(key_oid, kOidEcPublicKey)) {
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
  return CertPtr(std::move(cert));
}

StatusOr<CertPtr> readCertificatePem(std::string_view text) {
  std::optional<Bytes> block = DecodeFirstPemBlock(text);
  if (!block) return Error("failed to decode certificate request");
  return parseCertificate(*block);
}

}  // namespace tolvex::cert
