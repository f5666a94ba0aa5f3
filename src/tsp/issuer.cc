#include "tsp/issuer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "base/der.h"
#include "tsp/clock.h"
#include "tsp/der_parse.h"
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

}  // namespace

struct TsaIssuer::Parts {
  UniquePtr<EVP_PKEY> key;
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
  if (!config.key ||
      X509_check_private_key(parts->cert.get(), config.key.get()) != 1) {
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
  UniquePtr<TS_RESP_CTX> ctx(TS_RESP_CTX_new());
  if (!ctx || TS_RESP_CTX_set_signer_cert(ctx.get(), parts_->cert.get()) != 1 ||
      TS_RESP_CTX_set_signer_key(ctx.get(), parts_->key.get()) != 1 ||
      TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_ess_cert_id_digest(ctx.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_certs(ctx.get(), parts_->chain.get()) != 1 ||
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
