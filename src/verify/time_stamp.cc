/*
 * Checks when a signature was made and writes the outcome into a Verdict. A signer's time-stamp
 * token is verified against the process's time-stamp roots and the signature value it stamps. The
 * window genTime ± accuracy must then lie inside the validity dates of every certificate from the
 * signer to its root. The roots are loaded lazily from a directory named at start-up;
 * SetTsaStoreDir and ProcessTsaStore share the state and its mutex. TokenSummary runs the same
 * token check for the inspection output, without the dates.
 */
#include "verify/time_stamp.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/ossl.h"
#include "cert/cert_text.h"
#include "tsp/request.h"
#include "tsp/token.h"

namespace tolvex::verify {
namespace {

using Token = StampedSigner::Token;
using Micros = std::chrono::microseconds;

std::string Quoted(ByteView name) { return "\"" + cert::NameText(name) + "\""; }

// ASN1_TIME_to_tm fills a broken-down UTC time and timegm reads it as UTC, so the local time zone
// never enters; a null time or a failed conversion gives nullopt.
std::optional<int64_t> UnixOf(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

// The signer, the certificates of its level that lead from it to the
// trusted root by issuer names, and the root: the chain whose dates the
// token's time is held against. Bounded by the level's certificates.
std::vector<cert::CertPtr> ChainOf(const StampedSigner& report) {
  // Starts from the signer and walks upward by issuer name, taking each step from the level's
  // certificates.
  std::vector<cert::CertPtr> chain{report.signer};
  const auto in_chain = [&chain](const cert::CertPtr& c) {
    for (const cert::CertPtr& d : chain) {
      if (Equal(d->der(), c->der())) return true;
    }
    return false;
  };
  // The size bound and the in_chain check together stop a cycle of names, such as A issued by B
  // and B by A, from looping.
  while (chain.size() <= report.certificates.size() + 1) {
    const cert::Certificate& last = *chain.back();
    // A self-issued certificate ends the walk. So does one issued by the root's subject, since the
    // root itself is appended after the loop.
    if (Equal(last.issuer(), last.subject())) break;
    if (report.root && Equal(last.issuer(), report.root->subject())) break;
    cert::CertPtr next;
    for (const cert::CertPtr& c : report.certificates) {
      // The first certificate whose subject matches wins; only names are compared, not keys.
      if (Equal(c->subject(), last.issuer()) && !in_chain(c)) {
        next = c;
        break;
      }
    }
    if (!next) break;
    chain.push_back(std::move(next));
  }
  // The root is added unless its DER is already in the chain, for instance when the signer is the
  // root itself.
  if (report.root && !in_chain(report.root)) chain.push_back(report.root);
  return chain;
}

// Seconds with trimmed decimals: 1500000 us gives "1", then 1000000+500000 = "1500000", whose
// substr(1) is "500000", trimmed to "5", so "1.5 s". Adding 1000000 keeps leading zeros: 1000 us
// gives "001000", trimmed to "0.001 s".
std::string AccuracyText(Micros accuracy) {
  const int64_t us = accuracy.count();
  std::string text = std::to_string(us / 1000000);
  if (us % 1000000 != 0) {
    std::string fraction = std::to_string(1000000 + us % 1000000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// Replaces reason, message and detail at once, dropping any notes already added.
void Bad(Verdict* v, Reason reason, std::string message, std::string detail) {
  v->reason = reason;
  v->message = std::move(message);
  v->detail = std::move(detail);
}

// Notes accumulate in detail, separated by "; ".
void AddNote(Verdict* v, const std::string& note) {
  v->detail += (v->detail.empty() ? "" : "; ") + note;
}

}  // namespace

namespace {
// The directory and the cached store change together under one mutex; store stays empty until the
// first ProcessTsaStore after the last SetTsaStoreDir.
struct TsaStoreState {
  std::mutex mutex;
  std::string dir;
  std::optional<cert::TrustStore> store;
};
TsaStoreState& State() {
  static TsaStoreState* state = new TsaStoreState;
  return *state;
}
}  // namespace

// Resetting the store makes the next ProcessTsaStore read the new directory.
void SetTsaStoreDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(State().mutex);
  State().dir = dir;
  State().store.reset();
}

const cert::TrustStore& ProcessTsaStore() {
  TsaStoreState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // An empty directory gives a default TrustStore without reading the disk.
  if (!state.store) {
    state.store = state.dir.empty() ? cert::TrustStore()
                                    : cert::ReadTrustStore(state.dir);
  }
  return *state.store;
}

std::optional<Validity> ValidityOf(const cert::Certificate& cert) {
  // Reparses the certificate's DER with OpenSSL to reach its dates; d2i_X509 advances p, hence the
  // copy. Either failure gives nullopt.
  const unsigned char* p = cert.der().data();
  UniquePtr<X509> x509(
      d2i_X509(nullptr, &p, static_cast<long>(cert.der().size())));
  if (!x509) return std::nullopt;
  std::optional<int64_t> from = UnixOf(X509_get0_notBefore(x509.get()));
  std::optional<int64_t> to = UnixOf(X509_get0_notAfter(x509.get()));
  if (!from || !to) return std::nullopt;
  return Validity{*from, *to};
}

// A time that gmtime_r cannot convert, or a text that does not fit, gives "(unreadable)"; 0 gives
// "1970-01-01T00:00:00Z".
std::string IsoTime(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return "(unreadable)";
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
    return "(unreadable)";
  }
  return text;
}

namespace {

std::vector<Bytes> RootsOf(const cert::TrustStore& tsa) {
  std::vector<Bytes> roots;
  for (const cert::CertPtr& root : tsa.roots) {
    roots.emplace_back(root->der().begin(), root->der().end());
  }
  return roots;
}

// A zero accuracy shows only the time, without " ± ".
std::string Window(const tsp::TokenInfo& info) {
  return IsoTime(info.gen_time_seconds) +
         (info.accuracy.count() > 0 ? " ± " + AccuracyText(info.accuracy)
                                    : std::string());
}

}  // namespace

std::string TokenSummary(ByteView token, ByteView signature_value,
                         bool malformed, const cert::TrustStore& tsa) {
  // A missing or duplicated token is reported before any parsing.
  if (malformed) return "does not verify: time-stamp token: not exactly one";
  tsp::TokenCheck check;
  check.imprint = tsp::StampImprint(signature_value);
  check.trusted_roots = RootsOf(tsa);
  StatusOr<tsp::TokenInfo> info = tsp::CheckToken(token, check);
  if (!info.ok()) {
    return "does not verify: " + std::string(info.status().message());
  }
  return Window(*info) + " by \"" + info->tsa_subject + "\"";
}

void CheckSignatureTime(const StampedSigner& report,
                        const cert::TrustStore& tsa, bool require, int64_t now,
                        Verdict* v) {
  // Acts only on a verdict that is still good and has a signer; otherwise v is left as it is.
  if (v->reason != Reason::kOk || !report.signer) return;
  std::optional<Validity> signer_validity = ValidityOf(*report.signer);
  if (signer_validity) {
    v->signer_not_before = IsoTime(signer_validity->not_before);
    v->signer_not_after = IsoTime(signer_validity->not_after);
    // Bounds are inclusive: a now equal to not_after still counts as "valid".
    v->signer_now = now < signer_validity->not_before  ? "not-yet-valid"
                    : now > signer_validity->not_after ? "expired"
                                                       : "valid";
  }
  const StampedSigner& stamp = report;
  // Without a token, the signature is bad only when a token is required; otherwise the signer's
  // current dates become notes.
  if (stamp.token_presence == Token::kNone) {
    if (require) {
      Bad(v, Reason::kNoTimestamp,
          "BAD signature: it has no time-stamp token, and "
          "--require-timestamp asks for one",
          "the signature has no trusted time");
      return;
    }
    AddNote(v, "the signature has no trusted time (no time-stamp token)");
    if (v->signer_now == "expired") {
      AddNote(v, "the signer's certificate expired on " + v->signer_not_after +
                     "; it may have been valid when it signed");
    } else if (v->signer_now == "not-yet-valid") {
      AddNote(v, "the signer's certificate is not valid before " +
                     v->signer_not_before);
    }
    return;
  }
  const std::string token_bad =
      "BAD signature: its time-stamp token does not verify";
  if (stamp.token_presence == Token::kMalformed) {
    Bad(v, Reason::kTimestampInvalid, token_bad,
        "time-stamp token: not exactly one");
    return;
  }
  tsp::TokenCheck check;
  check.imprint = tsp::StampImprint(stamp.signature_value);
  check.trusted_roots = RootsOf(tsa);
  StatusOr<tsp::TokenInfo> info = tsp::CheckToken(stamp.token, check);
  if (!info.ok()) {
    Bad(v, Reason::kTimestampInvalid, token_bad,
        std::string(info.status().message()));
    return;
  }
  const std::string when = IsoTime(info->gen_time_seconds);
  const std::string window =
      when + (info->accuracy.count() > 0 ? " ± " + AccuracyText(info->accuracy)
                                         : std::string());
  // The window in microseconds: the signature was made at some instant of
  // it, so every certificate must be valid at all of them.
  const int64_t at =
      info->gen_time_seconds * 1000000 +
      std::chrono::duration_cast<Micros>(info->gen_time_fraction).count();
  const int64_t earliest = at - info->accuracy.count();
  const int64_t latest = at + info->accuracy.count();
  // The first certificate that fails ends the check, and one whose dates cannot be read fails too.
  for (const cert::CertPtr& c : ChainOf(report)) {
    std::optional<Validity> validity = ValidityOf(*c);
    if (!validity || earliest < validity->not_before * 1000000 ||
        latest > validity->not_after * 1000000) {
      Bad(v, Reason::kNotValidAtTimestamp,
          "BAD signature: the certificate " + Quoted(c->subject()) +
              " was not valid at the time-stamp's time " + window,
          validity ? "valid from " + IsoTime(validity->not_before) + " to " +
                         IsoTime(validity->not_after) + "; time-stamped " +
                         window + " by \"" + info->tsa_subject + "\""
                   : "its validity dates cannot be read");
      return;
    }
  }
  // The time fields are set only once the token and the whole chain have passed.
  v->time_stamp = when;
  v->time_stamp_accuracy_us = info->accuracy.count();
  v->time_stamp_authority = info->tsa_subject;
  v->message +=
      ", time-stamped " + window + " by \"" + info->tsa_subject + "\"";
  if (v->signer_now == "expired") {
    AddNote(v, "the signer's certificate expired on " + v->signer_not_after +
                   ", after the time-stamp's time");
  }
}

}  // namespace tolvex::verify
