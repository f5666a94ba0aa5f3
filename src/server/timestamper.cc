/*
 * Builds and runs the server's time-stamping. Load turns the configuration into a Timestamper that
 * holds each numbered authority's settings together with its trusted roots, kept in two vectors
 * with matching indexes. When the configuration asks for it, Load also builds our own TsaIssuer,
 * whose key is either a PKCS #11 key wrapped in a signing callback or a PEM key handed to OpenSSL.
 * StampSignature walks an authority's sources in order, asking peers over HTTP or our issuer
 * directly, and checks every reply's token against the request's nonce and imprint and the
 * authority's roots. AnswerQuery passes raw queries to our issuer. Both ask the clock through
 * ClockSynchronised, which shares one atomic across all callers so that each change of the clock's
 * state is logged once.
 */
#include "server/timestamper.h"

#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "isoverify/signer_chain.h"
#include "server/file_key.h"
#include "server/log.h"
#include "server/pkcs11_key.h"
#include "server/tsa_client.h"
#include "tsp/clock.h"
#include "tsp/der_parse.h"
#include "tsp/request.h"
#include "tsp/ts_ptr.h"

namespace tolvex::server {
namespace {

// Decodes a DER certificate for Describe. When it does not parse, or has no subject name, the
// result is "?".
std::string SubjectOf(const Bytes& der) {
  const unsigned char* p = der.data();
  UniquePtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  std::string subject = "?";
  if (cert) {
    // Given a null buffer, X509_NAME_oneline allocates the string. It is freed below even when
    // null, which OPENSSL_free accepts.
    char* s = X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0);
    if (s != nullptr) subject = s;
    OPENSSL_free(s);
  }
  return subject;
}

// Whether a TimeStampResp grants a token.
bool Granted(ByteView response) {
  // A response that does not parse counts as not granted. So does a parsed rejection, because it
  // carries no token.
  UniquePtr<TS_RESP> resp = tsp::ParseWhole<TS_RESP>(response, d2i_TS_RESP);
  return resp && TS_RESP_get_token(resp.get()) != nullptr;
}

}  // namespace

// Rounds up by adding 999 before the integer division. 1000 ms gives 1999/1000 = 1 and 1001 ms
// gives 2000/1000 = 2. 0 ms gives 0, which max raises to 1.
int RetryAfterSeconds(const TimestampAuthorityConfig& authority) {
  return std::max(1, (authority.backoff_ms + 999) / 1000);
}

Timestamper::~Timestamper() = default;

bool Timestamper::ClockSynchronised() const {
  // States are encoded as in clock_logged_. The exchange stores and reads in one step, so among
  // concurrent callers only one sees a given change and logs it.
  const bool synchronised = clock_();
  const int state = synchronised ? 1 : 2;
  const int was = clock_logged_.exchange(state);
  // Nothing is logged while the state stays the same. Nothing is logged either when the first
  // answer is "synchronised", since there is nothing to report yet. A first "not synchronised"
  // does log.
  if (was == state || (was == 0 && synchronised)) return synchronised;
  if (synchronised) {
    LogInfo("time-stamps: the system clock is synchronised again");
    return synchronised;
  }
  // The message says what follows for our own authority and for peers, and mentions only those
  // that are configured.
  std::string what = "time-stamps: the system clock is not synchronised";
  if (own_ != nullptr) {
    what += own_allows_unsynchronised_
                ? "; our own authority stamps all the same "
                  "(allow_unsynchronised_clock), each token counted in "
                  "tolvex_sign_tsa_unsynchronised_stamps_total"
                : "; our own authority refuses to stamp until it is";
  }
  if (has_peers_) {
    what +=
        "; peer authorities are asked as before, their tokens state "
        "their own time";
  }
  LogError(what);
  return synchronised;
}

StatusOr<std::unique_ptr<Timestamper>> Timestamper::Load(
    const ServerConfig& config, std::function<bool()> clock_synchronised) {
  // Uses new because the constructor is private and std::make_unique cannot reach it.
  std::unique_ptr<Timestamper> t(new Timestamper());
  // An empty function falls back to the system check. The same function is given to the issuer
  // below, so the issuer's refusals and the log both follow one clock.
  t->clock_ = clock_synchronised
                  ? clock_synchronised
                  : std::function<bool()>(tsp::ClockSynchronised);
  if (config.authority) {
    const OwnAuthorityConfig& a = *config.authority;
    tsp::IssuerConfig issuer;
    std::string key_description;
    if (a.pkcs11) {
      // A key on a token signs through the server's key interface, as the
      // signing keys do; one held in a file is given to OpenSSL.
      StatusOr<std::string> pin = ReadSecret(a.pin);
      if (!pin.ok()) return pin.status();
      // The configured settings are copied, and the secret read from the pin's source is put into
      // the copy.
      Pkcs11KeySettings settings = *a.pkcs11;
      settings.pin = std::move(*pin);
      StatusOr<std::unique_ptr<isoverify::SigningKey>> key =
          OpenPkcs11Key(settings);
      if (!key.ok()) return Error(a.where + ": " + key.status().message());
      key_description = ", key " + (*key)->Describe();
      // Made shared so the copyable std::function can capture it. The key then lives as long as
      // the issuer's signing callback.
      std::shared_ptr<isoverify::SigningKey> shared = std::move(*key);
      issuer.sign = [shared](ByteView signed_octets) {
        return shared->Sign(signed_octets);
      };
    } else {
      StatusOr<UniquePtr<EVP_PKEY>> key = ReadPrivateKeyFile(a.key_file);
      if (!key.ok()) return Error(a.where + ": " + key.status().message());
      issuer.key = std::move(*key);
    }
    StatusOr<isoverify::SignerCertificates> cert =
        isoverify::LoadChain(a.cert_file);
    if (!cert.ok()) return Error(a.where + ": " + cert.status().message());
    // The first certificate of cert_file is the signer. Further certificates for tokens come only
    // from chain_file, when it is given.
    issuer.cert = cert->chain.front();
    if (!a.chain_file.empty()) {
      StatusOr<isoverify::SignerCertificates> chain =
          isoverify::LoadChain(a.chain_file);
      if (!chain.ok()) return Error(a.where + ": " + chain.status().message());
      issuer.chain = std::move(chain->chain);
    }
    issuer.policy_oid = a.policy_oid;
    issuer.accuracy = std::chrono::milliseconds(a.accuracy_ms);
    issuer.allow_unsynchronised = a.allow_unsynchronised_clock;
    issuer.clock_synchronised = t->clock_;
    StatusOr<std::unique_ptr<tsp::TsaIssuer>> own =
        tsp::TsaIssuer::Create(std::move(issuer));
    // The issuer's refusal, for a certificate that does not suit time-stamping or does not belong
    // to the key, is reported against cert_file.
    if (!own.ok()) {
      return Error(a.where + ": " + a.cert_file + ": " +
                   own.status().message());
    }
    t->own_ = std::move(*own);
    t->own_allows_unsynchronised_ = a.allow_unsynchronised_clock;
    t->http_path_ = a.http_path;
    t->own_description_ =
        "authority (own): signer " + SubjectOf(cert->chain.front()) +
        key_description + ", policy " + a.policy_oid + ", accuracy " +
        std::to_string(a.accuracy_ms) + " ms" +
        (a.allow_unsynchronised_clock ? ", stamps with an unsynchronised clock"
                                      : "") +
        (a.http_path.empty() ? ", not served over HTTP"
                             : ", served at " + a.http_path) +
        "\n";
  }
  // Roots are read per authority and pushed in step with authorities_, so roots_[i] belongs to
  // authorities_[i]. has_peers_ becomes true once any source of any authority is not "own".
  for (const TimestampAuthorityConfig& a : config.timestamps) {
    StatusOr<isoverify::SignerCertificates> roots =
        isoverify::LoadChain(a.roots_file);
    if (!roots.ok()) return Error(a.where + ": " + roots.status().message());
    for (const TsaSource& s : a.sources) t->has_peers_ |= !s.own;
    t->authorities_.push_back(a);
    t->roots_.push_back(std::move(roots->chain));
  }
  return t;
}

// Linear search. The pointer points into authorities_ and stays valid for the Timestamper's
// lifetime.
const TimestampAuthorityConfig* Timestamper::Authority(int number) const {
  for (const TimestampAuthorityConfig& a : authorities_) {
    if (a.number == number) return &a;
  }
  return nullptr;
}

StatusOr<tsp::TokenInfo> Timestamper::TryOnce(
    const TimestampAuthorityConfig& authority, const TsaSource& source,
    ByteView imprint) const {
  // A new request is made on every try, so each try carries its own nonce, and the reply is
  // checked against that nonce.
  StatusOr<tsp::Request> request = tsp::MakeRequest(imprint);
  if (!request.ok()) return request.status();
  StatusOr<Bytes> reply =
      source.own
          ? own_->Respond(request->der)
          : PostTimeStampQuery(source.url, request->der,
                               std::chrono::milliseconds(authority.timeout_ms));
  if (!reply.ok()) {
    // Our issuer's errors get an "own: " prefix. A peer's error is passed through as the HTTP
    // client gave it.
    return source.own ? Error("own: " + reply.status().message())
                      : reply.status();
  }
  tsp::TokenCheck check;
  check.imprint.assign(imprint.begin(), imprint.end());
  check.nonce = request->nonce;
  // The index comes from pointer arithmetic, so authority must be an element of authorities_
  // itself, as Authority returns, and not a copy.
  check.trusted_roots = roots_[&authority - authorities_.data()];
  StatusOr<tsp::TokenInfo> info = tsp::CheckToken(*reply, check);
  if (!info.ok()) {
    return Error((source.own ? std::string("own") : source.url) + ": " +
                 info.status().message());
  }
  return info;
}

// The imprint and the clock state are taken once for the whole walk. The clock state marks a token
// from our own authority as stamped with an unsynchronised clock.
StatusOr<Stamp> Timestamper::StampSignature(int number,
                                            ByteView signature) const {
  const TimestampAuthorityConfig* authority = Authority(number);
  if (authority == nullptr) return Error("no time-stamp authority configured");
  const Bytes imprint = tsp::StampImprint(signature);
  const bool synchronised = ClockSynchronised();
  // Returned as it stands only when the authority lists no sources.
  Status last = Error("no source");
  for (const TsaSource& source : authority->sources) {
    // Our own authority answers or refuses at once; asking it again gives
    // the same.
    const int tries = source.own ? 1 : 1 + authority->retries;
    for (int attempt = 0; attempt < tries; ++attempt) {
      if (attempt > 0) {
        // There is no wait before the first try, and each wait doubles. With backoff_ms 100 and
        // retries 2 the tries are made at 0, then after 100 ms, then after 200 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(
            static_cast<int64_t>(authority->backoff_ms) << (attempt - 1)));
      }
      StatusOr<tsp::TokenInfo> info = TryOnce(*authority, source, imprint);
      if (info.ok()) {
        return Stamp{source.own ? "own" : source.url, std::move(*info),
                     source.own && !synchronised};
      }
      last = info.status();
    }
  }
  return last;
}

StatusOr<Bytes> Timestamper::AnswerQuery(ByteView request,
                                         bool* unsynchronised_stamp) const {
  // Cleared first so that every failure path leaves it false.
  if (unsynchronised_stamp != nullptr) *unsynchronised_stamp = false;
  if (own_ == nullptr) return Error("no own time-stamp authority");
  const bool synchronised = ClockSynchronised();
  StatusOr<Bytes> response = own_->Respond(request);
  if (unsynchronised_stamp != nullptr && !synchronised && response.ok()) {
    *unsynchronised_stamp = Granted(*response);
  }
  // Our issuer's clock refusal becomes a DER rejection with timeNotAvailable. An HTTP client
  // therefore gets a TimeStampResp instead of an error.
  if (!response.ok() &&
      response.status().message() == tsp::kClockUnsynchronisedMessage) {
    return tsp::TimeNotAvailableResponse();
  }
  return response;
}

std::string Timestamper::Describe() const {
  // Our own authority's line, if there is one, comes first, followed by one line per numbered
  // authority in configuration order.
  std::string out = own_description_;
  for (size_t i = 0; i < authorities_.size(); ++i) {
    const TimestampAuthorityConfig& a = authorities_[i];
    std::string sources;
    for (const TsaSource& s : a.sources) {
      sources += (sources.empty() ? "" : ", ") + (s.own ? "own" : s.url);
    }
    out += "timestamps " + std::to_string(a.number) + ": " + sources + "; " +
           std::to_string(a.timeout_ms) + " ms a try, " +
           std::to_string(a.retries) + " retries; " +
           std::to_string(roots_[i].size()) + " root(s); when unavailable " +
           (a.sign_without ? "sign without" : "fail") + "\n";
  }
  return out;
}

}  // namespace tolvex::server
