/*
 * Turns the outcome of checking one file into a reason code, a verdict word and an exit status,
 * and renders it as text lines or as a single-line JSON object. ExitStatus is the root mapping:
 * VerdictName derives its word from that status, and CombinedStatus merges statuses across files.
 * Every text line passes through cert::OneLineText with kMaxLine, so no field can break a line.
 * JSON output writes every member on every path, null where the verdict holds nothing. Both
 * renderings describe the signer and root through cert::DescribeCertificate.
 */
#include "verify/verdict.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cert/cert_text.h"

namespace tolvex::verify {
namespace {

using Json = nlohmann::ordered_json;

// Long enough for any path; the cut only keeps a hostile name's line
// bounded.
constexpr size_t kMaxLine = 65536;

// Only reached with kWhole or kChunk from VerdictJson, which writes null itself for kNone; the
// empty return covers kNone.
std::string DigestKindText(DigestKind kind) {
  switch (kind) {
    case DigestKind::kWhole:
      return "whole-file";
    case DigestKind::kChunk:
      return "chunk";
    case DigestKind::kNone:
      break;
  }
  return "";
}

// Maps an empty string to JSON null, so an unknown field reads as null rather than "". For
// example, a listed file's empty signature path is written as null.
Json Text(const std::string& s) { return s.empty() ? Json() : Json(s); }

}  // namespace

// Goes through ExitStatus instead of switching on each reason. Status 0 splits into "skipped" for
// kSkipped and "good" otherwise, and 1 gives "bad". Any other status (ExitStatus otherwise returns
// only 3) falls to "error". For example, kUnreadable gives 3, which gives "error".
std::string_view VerdictName(Reason reason) {
  switch (ExitStatus(reason)) {
    case 0:
      return reason == Reason::kSkipped ? "skipped" : "good";
    case 1:
      return "bad";
  }
  return "error";
}

// Every enumerator has a case, so "unknown" is returned only for a value outside the enum.
std::string_view ReasonCode(Reason reason) {
  switch (reason) {
    case Reason::kOk:
      return "ok";
    case Reason::kMismatch:
      return "mismatch";
    case Reason::kInvalid:
      return "invalid";
    case Reason::kUntrusted:
      return "untrusted";
    case Reason::kUnsupported:
      return "unsupported";
    case Reason::kMalformed:
      return "malformed";
    case Reason::kRefused:
      return "refused";
    case Reason::kNothingVerified:
      return "nothing-verified";
    case Reason::kMissing:
      return "missing";
    case Reason::kMissingSignature:
      return "missing-signature";
    case Reason::kUnreadable:
      return "unreadable";
    case Reason::kSkipped:
      return "skipped";
    case Reason::kTimestampInvalid:
      return "timestamp-invalid";
    case Reason::kNotValidAtTimestamp:
      return "not-valid-at-timestamp";
    case Reason::kNoTimestamp:
      return "no-timestamp";
  }
  return "unknown";
}

// The default arm makes every reason not listed here count as bad (1), including any reason added
// to the enum later.
int ExitStatus(Reason reason) {
  switch (reason) {
    case Reason::kOk:
    case Reason::kSkipped:
      return 0;
    case Reason::kMissing:
    case Reason::kMissingSignature:
    case Reason::kUnreadable:
      return 3;
    default:
      return 1;
  }
}

int CombinedStatus(int so_far, int status) {
  // rank maps 1 to 2, 3 to 1 and anything else to 0. The higher rank wins, and a tie keeps so_far.
  // For example, so_far 3 then 1 gives 1, and so_far 1 then 3 keeps 1.
  auto rank = [](int s) { return s == 1 ? 2 : s == 3 ? 1 : 0; };
  return rank(status) > rank(so_far) ? status : so_far;
}

// RSA keys, and EC keys on the SM2 curve, get fixed short names. Any other EC curve or algorithm
// falls back to the descriptive key text.
std::string KeyKind(const cert::Certificate& cert) {
  switch (cert.public_key_algorithm()) {
    case cert::PublicKeyAlgorithm::kRsa:
      return "RSA";
    case cert::PublicKeyAlgorithm::kEc:
      if (cert.curve() == cert::Curve::kSm2) return "SM2";
      break;
    case cert::PublicKeyAlgorithm::kOther:
      break;
  }
  return cert::DescribeCertificate(cert).key;
}

std::string VerdictText(const Verdict& v, bool verbose) {
  // File and message are escaped and cut as one string, so a newline in the file name cannot start
  // a second line. Without verbose, this line is the whole output.
  std::string out =
      cert::OneLineText(v.file + ": " + v.message, kMaxLine) + "\n";
  if (!verbose) return out;
  // Each detail line is two spaces, the label and a colon, padded to at least 22 characters and
  // always followed by at least one space. For example, "  size:" has 7 characters and gains 15
  // spaces, so its value starts in column 23.
  const auto line = [&out](const std::string& label, const std::string& value) {
    std::string padded = "  " + label + ":";
    padded.resize(std::max<size_t>(padded.size() + 1, 22), ' ');
    out += cert::OneLineText(padded + value, kMaxLine) + "\n";
  };
  if (v.size) line("size", std::to_string(*v.size) + " bytes");
  if (v.digest_kind != DigestKind::kNone) {
    line(v.digest_kind == DigestKind::kChunk ? "chunk digest"
                                             : "whole-file SHA-256",
         HexLower(v.digest));
  }
  if (v.expected) line("listed SHA-256", HexLower(*v.expected));
  if (!v.detail.empty()) line("detail", v.detail);
  if (v.signer) {
    cert::CertText s = cert::DescribeCertificate(*v.signer);
    line("signer", "\"" + s.subject + "\", issuer \"" + s.issuer +
                       "\", serial " + s.serial + ", " + s.key);
    line("signer SHA-256", s.sha256);
    // Validity is printed only when not_before is known. The current state is appended as e.g. "
    // (expired now)" unless it is "valid".
    if (!v.signer_not_before.empty()) {
      line("signer validity",
           v.signer_not_before + " to " + v.signer_not_after +
               (v.signer_now == "valid" ? std::string()
                                        : " (" + v.signer_now + " now)"));
    }
  }
  if (!v.time_stamp.empty()) {
    line("time-stamp", v.time_stamp + " by \"" + v.time_stamp_authority + "\"");
  }
  // Level 0 means no level was reached, so the line is left out. Otherwise chunk_signer picks the
  // wording.
  if (v.level > 0) {
    line("signature level",
         std::to_string(v.level) +
             (v.chunk_signer ? ", chunk signer" : ", first signer info"));
  }
  if (v.root) {
    cert::CertText r = cert::DescribeCertificate(*v.root);
    // The trusted directory follows " in " only when it is known.
    line("trusted root",
         "\"" + r.subject + "\"" + (v.store.empty() ? "" : " in " + v.store));
    line("root SHA-256", r.sha256);
  }
  return out;
}

// ordered_json keeps insertion order, so the order of assignments below is the member order of the
// output. Every member is assigned on every branch.
std::string VerdictJson(const Verdict& v) {
  Json j;
  j["file"] = v.file;
  j["signature"] = Text(v.signature);
  j["manifest"] = Text(v.manifest);
  j["line"] = v.line ? Json(*v.line) : Json();
  j["size"] = v.size ? Json(*v.size) : Json();
  j["verdict"] = VerdictName(v.reason);
  j["reason"] = ReasonCode(v.reason);
  j["message"] = v.message;
  j["detail"] = Text(v.detail);
  if (v.digest_kind == DigestKind::kNone) {
    j["digest"] = nullptr;
  } else {
    j["digest"] = {{"kind", DigestKindText(v.digest_kind)},
                   {"hex", HexLower(v.digest)}};
  }
  j["expected_sha256"] = v.expected ? Json(HexLower(*v.expected)) : Json();
  if (v.signer) {
    cert::CertText s = cert::DescribeCertificate(*v.signer);
    j["signer"] = {{"subject", s.subject},
                   {"issuer", s.issuer},
                   {"serial", s.serial},
                   {"key", KeyKind(*v.signer)},
                   {"key_text", s.key},
                   {"sha256", s.sha256},
                   {"not_before", Text(v.signer_not_before)},
                   {"not_after", Text(v.signer_not_after)},
                   {"now", Text(v.signer_now)}};
  } else {
    j["signer"] = nullptr;
  }
  if (v.root) {
    cert::CertText r = cert::DescribeCertificate(*v.root);
    j["root"] = {{"subject", r.subject},
                 {"sha256", r.sha256},
                 {"directory", Text(v.store)}};
  } else {
    j["root"] = nullptr;
  }
  // Both members are null when level is 0, so chunk_signer appears only together with a reached
  // level.
  j["level"] = v.level > 0 ? Json(v.level) : Json();
  j["chunk_signer"] = v.level > 0 ? Json(v.chunk_signer) : Json();
  if (v.time_stamp.empty()) {
    j["timestamp"] = nullptr;
  } else {
    j["timestamp"] = {{"time", v.time_stamp},
                      {"accuracy_us", v.time_stamp_accuracy_us},
                      {"authority", v.time_stamp_authority}};
  }
  // Indent -1 gives a single line, and ensure_ascii false keeps UTF-8 text unescaped. The replace
  // handler writes U+FFFD for invalid UTF-8 instead of throwing. The trailing newline makes each
  // verdict one record per line.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace tolvex::verify
