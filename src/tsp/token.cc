/*
 * Checks an RFC 3161 time-stamp token, or a granted TimeStampResp that holds one, and reports what
 * it states. CheckToken runs the steps in order: unwrap the input, check the TSTInfo version,
 * imprint and optional nonce, and read the time and accuracy. It then finds the single signer
 * among the token's and the caller's certificates, requires a critical usage that is time-stamping
 * alone, verifies the chain, and finally has OpenSSL check the signature. Each failure returns one
 * of the fixed msg texts, and OpenSSL's error queue is cleared on every exit.
 */
#include "tsp/token.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/der.h"
#include "base/ossl.h"
#include "tsp/der_parse.h"
#include "tsp/gen_time.h"
#include "tsp/messages.h"
#include "tsp/ts_ptr.h"

namespace tolvex::tsp {

namespace {

Status Fail(std::string_view message) { return Error(std::string(message)); }

// Leaves OpenSSL's error queue as it found it, empty: a refused garbage
// token must not show up in a later caller's error.
struct ClearErrorsOnExit {
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

// The token that input is or that a granted response holds.
StatusOr<UniquePtr<PKCS7>> TokenOf(ByteView input) {
  // The size limit is checked before any parsing, so oversized input never reaches OpenSSL's
  // decoders.
  if (input.size() > kMaxTokenSize) return Fail(msg::kTooLarge);
  // A bare token is tried first; only input that is not read as a whole PKCS7 is then tried as a
  // TimeStampResp.
  if (UniquePtr<PKCS7> token = ParseWhole<PKCS7>(input, d2i_PKCS7)) {
    return token;
  }
  UniquePtr<TS_RESP> response = ParseWhole<TS_RESP>(input, d2i_TS_RESP);
  if (!response) return Fail(msg::kMalformed);
  const ASN1_INTEGER* status =
      TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(response.get()));
  int64_t value = -1;
  if (status == nullptr || ASN1_INTEGER_get_int64(&value, status) != 1) {
    return Fail(msg::kMalformed);
  }
  if (value != TS_STATUS_GRANTED && value != TS_STATUS_GRANTED_WITH_MODS) {
    return Fail(msg::kRefused);
  }
  if (TS_RESP_get_token(response.get()) == nullptr) return Fail(msg::kNoToken);
  // The token belongs to response, which is freed on return, so a copy is kept instead.
  UniquePtr<PKCS7> token(PKCS7_dup(TS_RESP_get_token(response.get())));
  if (!token) return Fail(msg::kMalformed);
  return token;
}

Status CheckImprint(TS_TST_INFO* info, ByteView expected) {
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info);
  const ASN1_OBJECT* algorithm = nullptr;
  int parameter_type = V_ASN1_UNDEF;
  const void* parameter = nullptr;
  X509_ALGOR_get0(&algorithm, &parameter_type, &parameter,
                  TS_MSG_IMPRINT_get_algo(imprint));
  // Only SHA-256 with absent or NULL parameters is accepted; any other parameter type is refused
  // the same way as another algorithm.
  if (OBJ_obj2nid(algorithm) != NID_sha256 ||
      (parameter_type != V_ASN1_UNDEF && parameter_type != V_ASN1_NULL)) {
    return Fail(msg::kImprintAlgorithm);
  }
  const ASN1_OCTET_STRING* value = TS_MSG_IMPRINT_get_msg(imprint);
  ByteView got(ASN1_STRING_get0_data(value),
               static_cast<size_t>(ASN1_STRING_length(value)));
  if (!Equal(got, expected)) return Fail(msg::kImprintMismatch);
  return OkStatus();
}

Status CheckNonce(TS_TST_INFO* info, ByteView expected) {
  const ASN1_INTEGER* nonce = TS_TST_INFO_get_nonce(info);
  // With a nonce expected, a token that carries none counts as a mismatch.
  if (nonce == nullptr) return Fail(msg::kNonceMismatch);
  UniquePtr<BIGNUM> got(ASN1_INTEGER_to_BN(nonce, nullptr));
  // Both nonces are compared as numbers from unsigned big-endian octets, so leading zero octets in
  // expected make no difference.
  UniquePtr<BIGNUM> want(
      BN_bin2bn(expected.data(), static_cast<int>(expected.size()), nullptr));
  if (!got || !want || BN_cmp(got.get(), want.get()) != 0) {
    return Fail(msg::kNonceMismatch);
  }
  return OkStatus();
}

StatusOr<std::chrono::microseconds> AccuracyOf(TS_TST_INFO* info) {
  const TS_ACCURACY* accuracy = TS_TST_INFO_get_accuracy(info);
  // A token without an accuracy field reports zero accuracy.
  if (accuracy == nullptr) return std::chrono::microseconds(0);
  // Each part as RFC 3161 bounds it: seconds from 0, the others 1 to 999.
  auto part = [](const ASN1_INTEGER* value, int64_t max, int64_t* out) {
    *out = 0;
    if (value == nullptr) return true;
    return ASN1_INTEGER_get_int64(out, value) == 1 && *out >= 0 && *out <= max;
  };
  int64_t seconds, millis, micros;
  // Example: seconds 1, millis 500 and no micros give 1,500,000 microseconds. Millis of 1000, or
  // any negative part, is refused.
  if (!part(TS_ACCURACY_get_seconds(accuracy), INT32_MAX, &seconds) ||
      !part(TS_ACCURACY_get_millis(accuracy), 999, &millis) ||
      !part(TS_ACCURACY_get_micros(accuracy), 999, &micros)) {
    return Fail(msg::kBadAccuracy);
  }
  return std::chrono::seconds(seconds) + std::chrono::milliseconds(millis) +
         std::chrono::microseconds(micros);
}

std::string MemText(BIO* bio) {
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the text is taken by its length; an empty BIO
  // gives an empty string.
  long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : "";
}

std::string NameText(const X509_NAME* name) {
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  // Any failure here gives empty text rather than an error, since the name is only reported.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    return "";
  }
  return MemText(bio.get());
}

std::string GeneralNameText(GENERAL_NAME* name) {
  if (name == nullptr) return "";
  // A directoryName is printed in the same RFC 2253 form as the subject; other kinds of name use
  // OpenSSL's generic printer.
  if (name->type == GEN_DIRNAME) return NameText(name->d.directoryName);
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || GENERAL_NAME_print(bio.get(), name) != 1) return "";
  return MemText(bio.get());
}

std::string SerialHex(const ASN1_INTEGER* serial) {
  UniquePtr<BIGNUM> bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return "";
  // Example: serial 0x2B gives the single magnitude octet 2b and the text "2b". Zero has no
  // magnitude octets, so one zero octet is added and it prints "00". A negative serial gets a
  // leading minus.
  Bytes magnitude(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), magnitude.data());
  if (magnitude.empty()) magnitude.push_back(0);
  return (BN_is_negative(bn.get()) ? "-" : "") + HexLower(magnitude);
}

std::string OidText(const ASN1_OBJECT* oid) {
  // The first call, with no buffer, returns the length of the dotted numeric text. The buffer gets
  // one extra byte for the terminating NUL, which is then cut off.
  int size = OBJ_obj2txt(nullptr, 0, oid, 1);
  if (size <= 0) return "";
  std::string text(static_cast<size_t>(size) + 1, '\0');
  OBJ_obj2txt(text.data(), size + 1, oid, 1);
  text.resize(static_cast<size_t>(size));
  return text;
}

Bytes CertDer(X509* cert) {
  int size = i2d_X509(cert, nullptr);
  if (size <= 0) return Bytes();
  Bytes der(static_cast<size_t>(size));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

// The certificates the chain may be built from: the token's and the
// caller's further ones.
UniquePtr<STACK_OF(X509)> UntrustedCerts(PKCS7* token,
                                         const std::vector<Bytes>& extra) {
  UniquePtr<STACK_OF(X509)> certs(sk_X509_new_null());
  if (!certs) return certs;
  // The token's certificates stay owned by the token, so each gets its own reference before the
  // new stack takes it. If a push fails, the UniquePtr drops that reference again.
  STACK_OF(X509)* held = token->d.sign->cert;
  for (int i = 0; i < sk_X509_num(held); ++i) {
    X509* cert = sk_X509_value(held, i);
    if (X509_up_ref(cert) != 1) continue;
    UniquePtr<X509> owned(cert);
    if (sk_X509_push(certs.get(), owned.get()) > 0) owned.release();
  }
  // Extra certificates that do not parse are skipped; the list only widens the search for the
  // signer and its chain.
  for (const Bytes& der : extra) {
    UniquePtr<X509> cert = ParseWhole<X509>(der, d2i_X509);
    if (cert && sk_X509_push(certs.get(), cert.get()) > 0) cert.release();
  }
  return certs;
}

Status CheckTimeStampingUsage(X509* signer) {
  int at = X509_get_ext_by_NID(signer, NID_ext_key_usage, -1);
  // X509_get_extended_key_usage returns the recognised usages as bits. Requiring exactly
  // XKU_TIMESTAMP refuses a certificate that lists time-stamping together with any other usage.
  if (at < 0 || X509_get_extended_key_usage(signer) != XKU_TIMESTAMP) {
    return Fail(msg::kNotTimeStamping);
  }
  if (X509_EXTENSION_get_critical(X509_get_ext(signer, at)) != 1) {
    return Fail(msg::kUsageNotCritical);
  }
  return OkStatus();
}

// A store of the trusted roots whose checks happen at time.
UniquePtr<X509_STORE> RootStore(const std::vector<Bytes>& roots, time_t time) {
  UniquePtr<X509_STORE> store(X509_STORE_new());
  if (!store) return store;
  for (const Bytes& der : roots) {
    UniquePtr<X509> root = ParseWhole<X509>(der, d2i_X509);
    // Roots that do not parse are dropped without an error.
    if (root) X509_STORE_add_cert(store.get(), root.get());
  }
  // Validity is checked at the token's stated time, not at the current time, and the
  // time-stamp-signing purpose is checked along the chain.
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), time);
  X509_VERIFY_PARAM_set_purpose(X509_STORE_get0_param(store.get()),
                                X509_PURPOSE_TIMESTAMP_SIGN);
  return store;
}

// A store that trusts signer alone, whatever its dates: the chain of the
// check without one is the signer itself.
UniquePtr<X509_STORE> SignerStore(X509* signer) {
  UniquePtr<X509_STORE> store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), signer) != 1) return nullptr;
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
  // PARTIAL_CHAIN lets the signer itself serve as the trust anchor, and NO_CHECK_TIME skips its
  // validity dates.
  X509_VERIFY_PARAM_set_flags(
      param, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_VERIFY_PARAM_set_purpose(X509_STORE_get0_param(store.get()),
                                X509_PURPOSE_TIMESTAMP_SIGN);
  return store;
}

Status ChainError(int error) {
  // Example: a signer that had expired at the token's time maps to kNotValidAtTime, a root missing
  // from the store maps to kUntrusted, and a bad certificate signature falls through to kChain.
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return Fail(msg::kNotValidAtTime);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return Fail(msg::kUntrusted);
    default:
      return Fail(msg::kChain);
  }
}

// The verified chain of signer, signer first, checked at time.
StatusOr<std::vector<Bytes>> VerifyChain(X509_STORE* store, X509* signer,
                                         STACK_OF(X509) * untrusted) {
  UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, signer, untrusted) != 1) {
    return Fail(msg::kChain);
  }
  if (X509_verify_cert(ctx.get()) != 1) {
    return ChainError(X509_STORE_CTX_get_error(ctx.get()));
  }
  UniquePtr<STACK_OF(X509)> chain(X509_STORE_CTX_get1_chain(ctx.get()));
  std::vector<Bytes> out;
  for (int i = 0; i < sk_X509_num(chain.get()); ++i) {
    out.push_back(CertDer(sk_X509_value(chain.get(), i)));
  }
  return out;
}

// The signature over the token's content and its ESS binding of the signer
// certificate; OpenSSL builds the chain again from store and untrusted,
// which it takes over.
Status VerifySignature(PKCS7* token, UniquePtr<X509_STORE> store,
                       UniquePtr<STACK_OF(X509)> untrusted) {
  UniquePtr<TS_VERIFY_CTX> ctx(TS_VERIFY_CTX_new());
  if (!ctx) return Fail(msg::kSignature);
  // Only the signature flag is set, because CheckToken has already checked the version, imprint
  // and nonce itself.
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_SIGNATURE);
  // The verify context takes ownership of store and untrusted, so both are released here and freed
  // with the context.
  TS_VERIFY_CTX_set_store(ctx.get(), store.release());
  TS_VERIFY_CTX_set_certs(ctx.get(), untrusted.release());
  if (TS_RESP_verify_token(ctx.get(), token) != 1) {
    return Fail(msg::kSignature);
  }
  return OkStatus();
}

}  // namespace

// The octets of the token as input holds it: input itself, or the
// ContentInfo that follows the status of a TimeStampResp (which TokenOf has
// parsed, so its form is known).
Bytes TokenOctets(ByteView input, bool is_token) {
  // For a bare token the whole input is returned. For a response, the status SEQUENCE is skipped
  // and the full encoding of the next SEQUENCE is returned.
  if (is_token) return Bytes(input.begin(), input.end());
  der::Reader outer(input);
  der::Reader response;
  der::Element status, token;
  if (!outer.ReadContents(der::kSequence, &response) ||
      !response.ReadElement(der::kSequence, &status) ||
      !response.ReadElement(der::kSequence, &token)) {
    return {};
  }
  return Bytes(token.full.begin(), token.full.end());
}

StatusOr<TokenInfo> CheckToken(ByteView token_or_response,
                               const TokenCheck& check) {
  // Declared first, so it is destroyed after every other local and also clears errors left by
  // their cleanup.
  ClearErrorsOnExit clear_errors;
  StatusOr<UniquePtr<PKCS7>> token_or = TokenOf(token_or_response);
  if (!token_or.ok()) return token_or.status();
  PKCS7* token = token_or->get();
  UniquePtr<TS_TST_INFO> info(PKCS7_to_TS_TST_INFO(token));
  // Only TSTInfo version 1 is accepted, and content that does not read as a TSTInfo is also
  // malformed.
  if (!info || TS_TST_INFO_get_version(info.get()) != 1) {
    return Fail(msg::kMalformed);
  }

  Status status = CheckImprint(info.get(), check.imprint);
  if (!status.ok()) return status;
  // Without an expected nonce, any nonce the token carries is ignored.
  if (check.nonce.has_value()) {
    status = CheckNonce(info.get(), *check.nonce);
    if (!status.ok()) return status;
  }

  TokenInfo out;
  const ASN1_GENERALIZEDTIME* gen_time = TS_TST_INFO_get_time(info.get());
  // The GeneralizedTime text is passed to ParseGenTime by its length; a missing or unparsable time
  // fails as kBadTime.
  std::optional<GenTime> time =
      gen_time == nullptr
          ? std::nullopt
          : ParseGenTime(std::string_view(
                reinterpret_cast<const char*>(ASN1_STRING_get0_data(gen_time)),
                static_cast<size_t>(ASN1_STRING_length(gen_time))));
  if (!time.has_value()) return Fail(msg::kBadTime);
  out.gen_time_seconds = time->seconds;
  out.gen_time_fraction = time->fraction;
  StatusOr<std::chrono::microseconds> accuracy = AccuracyOf(info.get());
  if (!accuracy.ok()) return accuracy.status();
  out.accuracy = *accuracy;

  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(token);
  // Exactly one SignerInfo is accepted; zero or several is malformed.
  if (sk_PKCS7_SIGNER_INFO_num(signers) != 1) return Fail(msg::kMalformed);
  PKCS7_ISSUER_AND_SERIAL* signer_id =
      sk_PKCS7_SIGNER_INFO_value(signers, 0)->issuer_and_serial;
  UniquePtr<STACK_OF(X509)> untrusted =
      UntrustedCerts(token, check.extra_certs);
  if (!untrusted) return Fail(msg::kMalformed);
  // The signer is looked up by the issuer and serial of its SignerInfo. A token that does not
  // carry its signer certificate needs that certificate in extra_certs.
  X509* signer = X509_find_by_issuer_and_serial(
      untrusted.get(), signer_id->issuer, signer_id->serial);
  if (signer == nullptr) return Fail(msg::kNoSigner);
  status = CheckTimeStampingUsage(signer);
  if (!status.ok()) return status;

  // With check.chain, trust comes from the caller's roots, checked at the token's time. Without
  // it, the signer alone is trusted whatever its dates, so the check shows only that the signer
  // certificate's key made the token.
  UniquePtr<X509_STORE> store =
      check.chain ? RootStore(check.trusted_roots,
                              static_cast<time_t>(out.gen_time_seconds))
                  : SignerStore(signer);
  if (!store) return Fail(msg::kChain);
  StatusOr<std::vector<Bytes>> chain =
      VerifyChain(store.get(), signer, untrusted.get());
  if (!chain.ok()) return chain.status();
  out.chain = std::move(chain).value();
  // signer is an element of untrusted, which the verify context takes over and frees, so
  // everything read from signer is copied out before that call.
  out.signer_cert = CertDer(signer);
  out.tsa_subject = NameText(X509_get_subject_name(signer));
  status = VerifySignature(token, std::move(store), std::move(untrusted));
  if (!status.ok()) return status;

  out.tsa_name = GeneralNameText(TS_TST_INFO_get_tsa(info.get()));
  out.serial_hex = SerialHex(TS_TST_INFO_get_serial(info.get()));
  out.policy_oid = OidText(TS_TST_INFO_get_policy_id(info.get()));
  // Whether the input was a bare token is decided by parsing it again as a whole PKCS7, the same
  // test TokenOf made first.
  out.token =
      TokenOctets(token_or_response,
                  ParseWhole<PKCS7>(token_or_response, d2i_PKCS7) != nullptr);
  if (out.token.empty()) return Fail(msg::kMalformed);
  return out;
}

}  // namespace tolvex::tsp
