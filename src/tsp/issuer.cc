#include "tsp/issuer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/der.h"
#include "tsp/clock.h"
#include "tsp/der_parse.h"
#include "tsp/signed_token.h"
#include "tsp/token.h"
#include "tsp/ts_ptr.h"

namespace tolvex::tsp {

namespace {

constexpr int kSerialRandomOctets = 16;

ASN1_INTEGER* RandomSerial(TS_RESP_CTX* ctx, void*) {
  // A leading 0x01 keeps every serial at 17 octets, with all 128 random
  // bits in it: a random first octet of zero would shorten the number.
  unsigned char octets[1 + kSerialRandomOctets] = {0x01};
  UniquePtr<BIGNUM> bn;
  if (RAND_bytes(octets + 1, kSerialRandomOctets) == 1) {
    bn.reset(BN_bin2bn(octets, sizeof octets, nullptr));
  }
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr;
  if (serial == nullptr) {
    TS_RESP_CTX_set_status_info(ctx, TS_STATUS_REJECTION,
                                "Error during serial number generation.");
    TS_RESP_CTX_add_failure_info(ctx, TS_INFO_ADD_INFO_NOT_AVAILABLE);
  }
  return serial;
}

int InjectedTime(TS_RESP_CTX*, void* data, long* seconds, long* micros) {
  GenTime now = (*static_cast<const std::function<GenTime()>*>(data))();
  *seconds = static_cast<long>(now.seconds);
  *micros = static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(now.fraction)
          .count());
  return 1;
}

// OpenSSL's responder signs only with a key it holds. For a key behind a
// signing function it is given a key of its own and a certificate with the
// authority's name and usage: it still reads the request, refuses what it
// must and makes the TSTInfo, but its token (one P-256 signature, thrown
// away) is replaced by one that SignTstInfo signs with the authority's key.
StatusOr<std::pair<UniquePtr<EVP_PKEY>, UniquePtr<X509>>> StandIn(
    X509* authority) {
  auto failed = [] {
    return Error("time-stamp authority: cannot make the responder's key");
  };
  UniquePtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  UniquePtr<X509> cert(X509_new());
  if (!key || !cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      X509_set_subject_name(cert.get(), X509_get_subject_name(authority)) !=
          1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(authority)) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 0) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return failed();
  }
  UniquePtr<X509_EXTENSION> usage(X509V3_EXT_conf_nid(
      nullptr, nullptr, NID_ext_key_usage, "critical,timeStamping"));
  if (!usage || X509_add_ext(cert.get(), usage.get(), -1) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return failed();
  }
  return std::make_pair(std::move(key), std::move(cert));
}

template <typename T>
StatusOr<Bytes> Encoded(const T* object,
                        int (*i2d)(const T*, unsigned char**)) {
  int size = i2d(object, nullptr);
  if (size <= 0) return Error("time-stamp authority: cannot make a response");
  Bytes der(static_cast<size_t>(size));
  unsigned char* p = der.data();
  if (i2d(object, &p) != size) {
    return Error("time-stamp authority: cannot make a response");
  }
  return der;
}

}  // namespace

struct TsaIssuer::Parts {
  UniquePtr<EVP_PKEY> key;
  TokenSignFunction sign;
  // With sign: what OpenSSL's responder signs with in place of the key.
  UniquePtr<EVP_PKEY> stand_in_key;
  UniquePtr<X509> stand_in_cert;
  UniquePtr<X509> cert;
  UniquePtr<STACK_OF(X509)> chain;
  UniquePtr<ASN1_OBJECT> policy;
  int accuracy_seconds = 0;
  int accuracy_millis = 0;
  int accuracy_micros = 0;
  bool allow_unsynchronised = false;
  std::function<bool()> clock_synchronised;
  std::function<GenTime()> now;
};

TsaIssuer::TsaIssuer(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
TsaIssuer::~TsaIssuer() = default;

StatusOr<std::unique_ptr<TsaIssuer>> TsaIssuer::Create(IssuerConfig config) {
  auto parts = std::make_unique<Parts>();
  parts->cert = ParseWhole<X509>(config.cert, d2i_X509);
  if (!parts->cert) {
    return Error("time-stamp authority: the certificate is malformed");
  }
  if (config.key
          ? X509_check_private_key(parts->cert.get(), config.key.get()) != 1
          : !config.sign) {
    return Error(
        "time-stamp authority: the key does not match the certificate");
  }
  // OpenSSL's purpose: a critical extended key usage of time-stamping only
  // and, if there is a key usage, one for signatures.
  if (X509_check_purpose(parts->cert.get(), X509_PURPOSE_TIMESTAMP_SIGN, 0) !=
      1) {
    return Error(
        "time-stamp authority: the certificate is not for time-stamping");
  }
  parts->key = std::move(config.key);
  if (!parts->key) {
    static constexpr std::string_view kProbe = "time-stamp authority probe";
    StatusOr<Bytes> probe = SignTstInfo(AsBytes(kProbe), parts->cert.get(),
                                        nullptr, false, config.sign);
    if (!probe.ok()) return probe.status();
    StatusOr<std::pair<UniquePtr<EVP_PKEY>, UniquePtr<X509>>> stand_in =
        StandIn(parts->cert.get());
    if (!stand_in.ok()) return stand_in.status();
    parts->stand_in_key = std::move(stand_in->first);
    parts->stand_in_cert = std::move(stand_in->second);
    parts->sign = std::move(config.sign);
  }
  parts->chain.reset(sk_X509_new_null());
  if (!parts->chain) return Error("time-stamp authority: out of memory");
  for (const Bytes& der : config.chain) {
    UniquePtr<X509> cert = ParseWhole<X509>(der, d2i_X509);
    if (!cert) {
      return Error("time-stamp authority: a chain certificate is malformed");
    }
    if (sk_X509_push(parts->chain.get(), cert.get()) <= 0) {
      return Error("time-stamp authority: out of memory");
    }
    cert.release();
  }
  parts->policy.reset(OBJ_txt2obj(config.policy_oid.c_str(), 1));
  if (!parts->policy) {
    return Error("time-stamp authority: the policy is no object identifier");
  }
  int64_t micros = config.accuracy.count();
  if (micros <= 0 || micros / 1'000'000 > INT32_MAX) {
    return Error("time-stamp authority: the accuracy is out of range");
  }
  parts->accuracy_seconds = static_cast<int>(micros / 1'000'000);
  parts->accuracy_millis = static_cast<int>(micros / 1000 % 1000);
  parts->accuracy_micros = static_cast<int>(micros % 1000);
  parts->allow_unsynchronised = config.allow_unsynchronised;
  parts->clock_synchronised = config.clock_synchronised
                                  ? std::move(config.clock_synchronised)
                                  : std::function<bool()>(ClockSynchronised);
  parts->now = std::move(config.now);
  return std::unique_ptr<TsaIssuer>(new TsaIssuer(std::move(parts)));
}

StatusOr<Bytes> TsaIssuer::Respond(ByteView request) const {
  if (!parts_->allow_unsynchronised && !parts_->clock_synchronised()) {
    return Error(kClockUnsynchronisedMessage);
  }
  auto failed = [] {
    return Error("time-stamp authority: cannot make a response");
  };
  // A context per response: OpenSSL keeps the request and the response
  // being made in it, so one shared context would serialise all callers.
  const bool stand_in = parts_->sign != nullptr;
  UniquePtr<TS_RESP_CTX> ctx(TS_RESP_CTX_new());
  if (!ctx ||
      TS_RESP_CTX_set_signer_cert(ctx.get(), stand_in
                                                 ? parts_->stand_in_cert.get()
                                                 : parts_->cert.get()) != 1 ||
      TS_RESP_CTX_set_signer_key(ctx.get(), stand_in
                                                ? parts_->stand_in_key.get()
                                                : parts_->key.get()) != 1 ||
      TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_ess_cert_id_digest(ctx.get(), EVP_sha256()) != 1 ||
      (!stand_in &&
       TS_RESP_CTX_set_certs(ctx.get(), parts_->chain.get()) != 1) ||
      TS_RESP_CTX_set_def_policy(ctx.get(), parts_->policy.get()) != 1 ||
      TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_accuracy(ctx.get(), parts_->accuracy_seconds,
                               parts_->accuracy_millis,
                               parts_->accuracy_micros) != 1 ||
      TS_RESP_CTX_set_clock_precision_digits(ctx.get(), 6) != 1) {
    return failed();
  }
  TS_RESP_CTX_add_flags(ctx.get(), TS_TSA_NAME);
  TS_RESP_CTX_set_serial_cb(ctx.get(), RandomSerial, nullptr);
  if (parts_->now) {
    TS_RESP_CTX_set_time_cb(
        ctx.get(), InjectedTime,
        const_cast<std::function<GenTime()>*>(&parts_->now));
  }
  // A request beyond the bound is answered as an unreadable one (an empty
  // input: badDataFormat) rather than parsed.
  ByteView input = request.size() <= kMaxTokenSize ? request : ByteView();
  static const unsigned char kEmpty[1] = {0};
  UniquePtr<BIO> in(BIO_new_mem_buf(input.empty() ? kEmpty : input.data(),
                                    static_cast<int>(input.size())));
  if (!in) return failed();
  UniquePtr<TS_RESP> response(TS_RESP_create_response(ctx.get(), in.get()));
  if (!response) return failed();
  PKCS7* token = TS_RESP_get_token(response.get());
  if (stand_in && token != nullptr) {
    // The stand-in's token carries its certificate exactly when the request
    // asked for certificates.
    StatusOr<Bytes> tst_info = Encoded<TS_TST_INFO>(
        TS_RESP_get_tst_info(response.get()), i2d_TS_TST_INFO);
    if (!tst_info.ok()) return tst_info.status();
    StatusOr<Bytes> signed_token =
        SignTstInfo(*tst_info, parts_->cert.get(), parts_->chain.get(),
                    sk_X509_num(token->d.sign->cert) > 0, parts_->sign);
    if (!signed_token.ok()) return signed_token.status();
    StatusOr<Bytes> status = Encoded<TS_STATUS_INFO>(
        TS_RESP_get_status_info(response.get()), i2d_TS_STATUS_INFO);
    if (!status.ok()) return status.status();
    der::Writer out;
    out.AddRaw(*status);
    out.AddRaw(*signed_token);
    return der::Encode(der::kSequence, out.bytes());
  }
  int size = i2d_TS_RESP(response.get(), nullptr);
  if (size <= 0) return failed();
  Bytes der(static_cast<size_t>(size));
  unsigned char* p = der.data();
  if (i2d_TS_RESP(response.get(), &p) != size) return failed();
  return der;
}

Bytes TimeNotAvailableResponse() {
  // Written out rather than made by OpenSSL's TS_RESP_CTX, which only makes
  // a response after parsing a request and asking its time callback.
  constexpr int kRejection = 2;
  // failInfo: bit 14 (timeNotAvailable) of a 15-bit string, one bit unused.
  const uint8_t kTimeNotAvailable[] = {0x01, 0x00, 0x02};
  std::string_view text = kClockUnsynchronisedMessage;
  der::Writer free_text;
  free_text.AddElement(
      der::kUtf8String,
      ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  der::Writer status;
  status.AddInt64(kRejection);
  status.AddElement(der::kSequence, free_text.bytes());
  status.AddElement(der::kBitString, kTimeNotAvailable);
  der::Writer response;
  response.AddElement(der::kSequence, status.bytes());
  return der::Encode(der::kSequence, response.bytes());
}

}  // namespace tolvex::tsp
