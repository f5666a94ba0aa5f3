/*
 * Makes keys and X.509 certificates with OpenSSL for tests. Keys come from NewKey, or from
 * PooledKey, which keeps one shared key per type and index for the life of the process and, for
 * RSA, reuses PEM files between processes through CachedKey. IssueCert fills a version-3
 * certificate from a CertSpec, adds extensions and signs it with the issuer's key, or with the
 * subject key when there is no issuer. MakeRoot, MakeIntermediate and MakeLeaf are fixed specs
 * passed to IssueCert, and the remaining functions convert keys and write files.
 */
#include "testkit/test_pki.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "base/file.h"
#include "base/pem.h"

namespace tolvex::testkit {
namespace {

Status OsslError(const char* what) {
  // The error queue is emptied so that later OpenSSL calls do not see stale errors; only the fixed
  // text reaches the caller.
  ERR_clear_error();
  return Error(std::string("testkit: ") + what);
}

// Serials are unique only within one process: each process starts again at 1000, so certificates
// made by separate test processes can share a serial.
int64_t NextSerial() {
  static std::mutex mu;
  static int64_t next = 1000;
  std::lock_guard<std::mutex> lock(mu);
  return next++;
}

Status AddExtension(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // Only the subject certificate is set in the context; value uses OpenSSL's configuration syntax,
  // such as "critical,CA:TRUE".
  X509V3_set_ctx(&ctx, nullptr, x, nullptr, nullptr, 0);
  UniquePtr<X509_EXTENSION> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so ext is freed here in every case; -1 appends after the existing
  // extensions.
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) {
    return OsslError("cannot add extension");
  }
  return OkStatus();
}

Status AddRawExtension(X509* x, const CertExtension& e) {
  // The final argument 1 makes OBJ_txt2obj accept only dotted numeric OID text, never a short or
  // long name.
  UniquePtr<ASN1_OBJECT> oid(OBJ_txt2obj(e.oid.c_str(), 1));
  UniquePtr<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
  // e.value becomes the extnValue octets exactly as given, whether or not they are well-formed
  // DER.
  if (!oid || !value ||
      ASN1_OCTET_STRING_set(value.get(), e.value.data(),
                            static_cast<int>(e.value.size())) != 1) {
    return OsslError("cannot make extension");
  }
  UniquePtr<X509_EXTENSION> ext(X509_EXTENSION_create_by_OBJ(
      nullptr, oid.get(), e.critical ? 1 : 0, value.get()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) {
    return OsslError("cannot add extension");
  }
  return OkStatus();
}

const EVP_MD* DigestFor(CertDigest digest, const EVP_PKEY* signer) {
  // With kDefault, RSA and SM2 keys get their usual digest, and any other key type, such as P-256,
  // gets SHA-256.
  if (digest == CertDigest::kDefault) {
    if (EVP_PKEY_is_a(signer, "RSA")) return EVP_sha256();
    if (EVP_PKEY_is_a(signer, "SM2")) return EVP_sm3();
    return EVP_sha256();
  }
  // An explicit choice overrides the key type: kSha1WithRsa gives SHA-1 even for an SM2 key, and
  // any value without its own case gets SHA-256.
  switch (digest) {
    case CertDigest::kSha1WithRsa:
      return EVP_sha1();
    case CertDigest::kSm2WithSm3:
      return EVP_sm3();
    default:
      return EVP_sha256();
  }
}

Status Sign(X509* x, EVP_PKEY* key, const CertSpec& spec) {
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, DigestFor(spec.digest, key),
                                 nullptr, key) != 1) {
    return OsslError("cannot start signing");
  }
  // OpenSSL signs SM2 with an empty identity unless it is told one.
  if (EVP_PKEY_is_a(key, "SM2") &&
      EVP_PKEY_CTX_set1_id(pctx, spec.sm2_id.data(),
                           static_cast<int>(spec.sm2_id.size())) <= 0) {
    return OsslError("cannot set the SM2 identity");
  }
  // X509_sign_ctx writes the signature algorithm and the signature, so the SM2 identity must
  // already be set on pctx.
  if (X509_sign_ctx(x, ctx.get()) <= 0) return OsslError("cannot sign");
  return OkStatus();
}

}  // namespace

StatusOr<UniquePtr<EVP_PKEY>> NewKey(KeyType type) {
  UniquePtr<EVP_PKEY> key;
  // A KeyType value with no case here leaves key empty and ends in the error below.
  switch (type) {
    case KeyType::kRsa2048:
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
      break;
    case KeyType::kRsa3072:
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{3072}));
      break;
    case KeyType::kSm2:
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
      break;
    case KeyType::kP256:
      key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
      break;
  }
  if (!key) return OsslError("cannot make a key");
  return key;
}

StatusOr<UniquePtr<EVP_PKEY>> RandomRsaPublicKey(int modulus_bits,
                                                 ByteView exponent) {
  // n is random, exactly modulus_bits bits long, with the top bit set and odd; it is not built
  // from known primes, so the key has no private half and can only serve as a public key.
  UniquePtr<BIGNUM> n(BN_new());
  UniquePtr<BIGNUM> e(
      BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  UniquePtr<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build ||
      BN_rand(n.get(), modulus_bits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) !=
          1) {
    return OsslError("cannot make the key parameters");
  }
  UniquePtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  UniquePtr<EVP_PKEY_CTX> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  // EVP_PKEY_fromdata returns the key with one reference, and the returned UniquePtr takes it
  // over.
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) !=
          1) {
    return OsslError("cannot make the key");
  }
  return UniquePtr<EVP_PKEY>(key);
}

namespace {

// RSA key generation takes up to seconds, and ctest runs every test in a
// process of its own. Pool keys are therefore kept as PEM files in the build
// tree (TOLVEX_TEST_KEY_CACHE): the first process that needs one makes it,
// the others read it. They are test material made on this machine, never
// checked in.
StatusOr<UniquePtr<EVP_PKEY>> CachedKey(KeyType type, int index) {
#ifdef TOLVEX_TEST_KEY_CACHE
  if (type == KeyType::kRsa2048 || type == KeyType::kRsa3072) {
    const std::string dir = TOLVEX_TEST_KEY_CACHE;
    const std::string path =
        dir + (type == KeyType::kRsa2048 ? "/rsa2048-" : "/rsa3072-") +
        std::to_string(index) + ".pem";
    // A missing file, or one that does not parse as a private key, falls through to a new key that
    // replaces it.
    if (StatusOr<Bytes> pem = ReadWholeFile(path); pem.ok()) {
      StatusOr<UniquePtr<EVP_PKEY>> key = PrivateKeyFromPem(ToString(*pem));
      if (key.ok()) return key;
    }
    StatusOr<UniquePtr<EVP_PKEY>> key = NewKey(type);
    if (!key.ok()) return key;
    StatusOr<std::string> pem = PrivateKeyPem(key->get());
    ::mkdir(dir.c_str(), 0700);
    // Written aside and renamed, so a parallel reader never sees half a key.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    // The pid in the temporary name stops parallel processes from writing the same file; if the
    // write or the rename fails, the key is still returned but not cached.
    if (pem.ok() && WriteTextFile(tmp, *pem).ok()) {
      if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
    }
    return key;
  }
#endif
  (void)index;
  // When no cache directory is configured, every call makes a new key.
  return NewKey(type);
}

}  // namespace

UniquePtr<EVP_PKEY> PooledKey(KeyType type, int index) {
  static std::mutex mu;
  // The map is allocated and never deleted, so pooled keys stay valid even during static
  // destruction.
  static auto* pool =
      new std::map<std::pair<KeyType, int>, UniquePtr<EVP_PKEY>>;
  std::lock_guard<std::mutex> lock(mu);
  UniquePtr<EVP_PKEY>& slot = (*pool)[{type, index}];
  if (!slot) {
    StatusOr<UniquePtr<EVP_PKEY>> key = CachedKey(type, index);
    // A failure aborts the process, because this function cannot return an error.
    if (!key.ok()) std::abort();
    slot = std::move(key).value();
  }
  // The pool keeps its own reference and the caller gets a new one, so every call with the same
  // type and index returns the same key object.
  EVP_PKEY_up_ref(slot.get());
  return UniquePtr<EVP_PKEY>(slot.get());
}

StatusOr<Issued> IssueCert(const CertSpec& spec,
                           UniquePtr<EVP_PKEY> subject_key,
                           const Issued* issuer) {
  if (!subject_key) return Error("testkit: no subject key");
  UniquePtr<X509> x(X509_new());
  UniquePtr<X509_NAME> name(X509_NAME_new());
  if (!x || !name ||
      X509_NAME_add_entry_by_txt(
          name.get(), "CN", MBSTRING_UTF8,
          reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
          -1, 0) != 1) {
    return OsslError("cannot make the subject name");
  }
  // A serial of 0 in spec means the next serial of the process.
  const int64_t serial = spec.serial != 0 ? spec.serial : NextSerial();
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_int64(X509_get_serialNumber(x.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(x.get()), spec.not_before_offset) ==
          nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x.get()), spec.not_after_offset) ==
          nullptr ||
      X509_set_subject_name(x.get(), name.get()) != 1 ||
      X509_set_pubkey(x.get(), subject_key.get()) != 1) {
    return OsslError("cannot fill the certificate");
  }

  UniquePtr<X509> issuer_x509;
  if (issuer != nullptr) {
    // Only the issuer's subject name comes from its decoded DER; its key must be present because
    // it signs below.
    const unsigned char* p = issuer->der.data();
    issuer_x509.reset(
        d2i_X509(nullptr, &p, static_cast<long>(issuer->der.size())));
    if (!issuer_x509 || !issuer->key) return OsslError("bad issuer");
  }
  if (X509_set_issuer_name(
          x.get(), issuer_x509 ? X509_get_subject_name(issuer_x509.get())
                               : name.get()) != 1) {
    return OsslError("cannot set the issuer name");
  }

  if (spec.basic_constraints) {
    std::string value = spec.ca ? "critical,CA:TRUE" : "critical,CA:FALSE";
    // A negative path_len leaves out pathlen; for example, path_len 0 gives
    // "critical,CA:TRUE,pathlen:0".
    if (spec.path_len >= 0)
      value += ",pathlen:" + std::to_string(spec.path_len);
    Status st = AddExtension(x.get(), NID_basic_constraints, value);
    if (!st.ok()) return st;
  }
  if (spec.key_usage) {
    Status st = AddExtension(x.get(), NID_key_usage,
                             spec.key_cert_sign ? "critical,keyCertSign,cRLSign"
                                                : "critical,digitalSignature");
    if (!st.ok()) return st;
  }
  // Raw extensions come after basicConstraints and keyUsage, in the order given.
  for (const CertExtension& e : spec.extensions) {
    if (Status st = AddRawExtension(x.get(), e); !st.ok()) return st;
  }

  EVP_PKEY* signing_key = issuer ? issuer->key.get() : subject_key.get();
  // Signing comes last because the signature covers every field set above; any later change would
  // invalidate it.
  if (Status st = Sign(x.get(), signing_key, spec); !st.ok()) return st;

  unsigned char* buf = nullptr;
  // With buf null, i2d_X509 allocates the output, which must be released with OPENSSL_free.
  int len = i2d_X509(x.get(), &buf);
  if (len <= 0) return OsslError("cannot encode the certificate");
  Issued out;
  out.der.assign(buf, buf + len);
  OPENSSL_free(buf);
  out.pem = EncodePem("CERTIFICATE", out.der);
  // Issued owns the subject key from here on; the issuer's key was only borrowed to sign.
  out.key = std::move(subject_key);
  return out;
}

StatusOr<Issued> MakeRoot(KeyType type, const std::string& name,
                          int key_index) {
  // A self-signed CA whose keyUsage allows signing certificates and CRLs.
  CertSpec spec;
  spec.common_name = name;
  spec.ca = true;
  spec.key_cert_sign = true;
  return IssueCert(spec, PooledKey(type, key_index));
}

StatusOr<Issued> MakeIntermediate(KeyType type, const std::string& name,
                                  const Issued& issuer, int key_index) {
  CertSpec spec;
  spec.common_name = name;
  spec.ca = true;
  spec.key_cert_sign = true;
  return IssueCert(spec, PooledKey(type, key_index), &issuer);
}

StatusOr<Issued> MakeLeaf(KeyType type, const std::string& name,
                          const Issued& issuer, int key_index) {
  CertSpec spec;
  spec.common_name = name;
  return IssueCert(spec, PooledKey(type, key_index), &issuer);
}

StatusOr<std::string> PrivateKeyPem(const EVP_PKEY* key) {
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  // The key is written unencrypted, with no cipher and no password.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0,
                                       nullptr, nullptr) != 1) {
    return OsslError("cannot encode the private key");
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into the string before bio is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

StatusOr<UniquePtr<EVP_PKEY>> PrivateKeyFromPem(std::string_view pem) {
  UniquePtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  UniquePtr<EVP_PKEY> key;
  if (bio)
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return OsslError("cannot read the private key");
  return key;
}

StatusOr<Bytes> PublicKeyDer(const EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(key, &buf);
  if (len <= 0) return OsslError("cannot encode the public key");
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

Status WriteTextFile(const std::string& path, std::string_view text) {
  // An existing file is truncated and overwritten; a new file gets mode 0644, reduced by the
  // umask.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return PathError("open", path, errno);
  if (int err = WriteAll(fd.get(), AsBytes(text)); err != 0) {
    return PathError("write", path, err);
  }
  // The result of close is checked so that an error reported only at close still fails the write.
  if (fd.Close() != 0) return PathError("close", path, errno);
  return OkStatus();
}

}  // namespace tolvex::testkit
