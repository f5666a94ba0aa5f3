/*
 * Runs the checks behind each verdict and fills a Verdict step by step. A signed file or manifest
 * goes through the same path: read and decode the signature, read and digest the data, verify
 * against the process trust store, turn the VerifyReport into a reason and message, and for a good
 * signature check its time-stamp. A listed file is only resolved against the manifest's directory,
 * hashed whole and compared with the listed SHA-256. Read failures at any step go through
 * CannotRead, so reason, message and detail are set together.
 */
#include "verify/check.h"

#include <ctime>
#include <utility>

#include "base/file.h"
#include "cert/cert.h"
#include "cert/cert_text.h"
#include "cert/trust_store.h"
#include "input/input_file.h"
#include "input/progress.h"
#include "isoverify/signature_file.h"
#include "isoverify/trust_message.h"
#include "sha256/sha256.h"
#include "verify/time_stamp.h"

namespace tolvex::verify {
namespace {

using isoverify::VerifyFailure;
using isoverify::VerifyReport;

// Label of the progress line for a whole-file digest; chunk digests use input::kChunkDigestLabel.
constexpr std::string_view kWholeLabel = "hashing (SHA-256)";

// A name from a certificate, in the quotes of a verdict.
std::string Quoted(ByteView name) { return "\"" + cert::NameText(name) + "\""; }

// The reason of a file system error: missing, or there but unreadable.
Reason ReadReason(const Status& status) {
  // Only kNotFound counts as missing; every other code is unreadable.
  return status.code() == StatusCode::kNotFound ? Reason::kMissing
                                                : Reason::kUnreadable;
}

// Example: what = "the file" gives "cannot read the file: " followed by the status message, which
// is also kept alone in detail.
void CannotRead(Verdict* v, const Status& status, const std::string& what) {
  v->reason = ReadReason(status);
  v->message = "cannot read " + what + ": " + status.message();
  v->detail = status.message();
}

StatusOr<Bytes> ReadSignature(const SignaturePath& sig) {
  // A FILE_sign found beside the file goes to the reader of regular files; a signature named on
  // the command line goes to the general reader.
  return sig.beside ? input::ReadRegularSignatureFile(sig.path)
                    : input::ReadSignatureFile(sig.path);
}

// The words of a malformed signature, for the step that failed.
std::string MalformedWords(VerifyFailure failure) {
  // Each decode-stage failure gets its own words; any other failure falls through to "it does not
  // decode".
  switch (failure) {
    case VerifyFailure::kNoPemBlock:
      return "no PEM block";
    case VerifyFailure::kEnvelope:
      return "not PKCS #7 signed data";
    case VerifyFailure::kSignInfo:
      return "its certificates or signer infos are missing, or a signer "
             "info does not decode";
    case VerifyFailure::kSignCertificate:
      return "a certificate it carries does not parse";
    case VerifyFailure::kContentInfo:
      return "its signed content does not decode";
    case VerifyFailure::kSignDescription:
      return "its signed content holds no digest record";
    case VerifyFailure::kAttrValue:
      return "a messageDigest attribute holds other than one value";
    case VerifyFailure::kTooManyNested:
      return "its nested signatures go deeper or are more than the "
             "verification follows";
    default:
      break;
  }
  return "it does not decode";
}

// The verdict of a refused or accepted check, from what it reported; store
// is the one the check verified with, null when it never got that far.
void FromReport(Verdict* v, const Status& result, const VerifyReport& report,
                const std::string& sig_path, const cert::TrustStore* store) {
  // These are copied on every outcome, so a refused verdict still names the signer, root and level
  // that were reached.
  v->signer = report.signer;
  v->root = report.root;
  v->level = report.level;
  v->chunk_signer = report.chunk_signer;
  // The suffix is empty at level 1; level 2 gives " (nested signature, level 2)".
  const std::string where =
      report.level > 1
          ? " (nested signature, level " + std::to_string(report.level) + ")"
          : "";
  // Here store is non-null: the one null caller, ReadAndDecode, passes it only with a failed
  // status.
  if (result.ok()) {
    v->reason = Reason::kOk;
    const std::string& dir = store->summary.dir;
    v->store = dir;
    // Example: good signature by "CN=S" (KeyKind's text, chunk digest), chained to "CN=R" in the
    // store's directory.
    std::string words =
        "good signature by " + Quoted(report.signer->subject()) + " (" +
        KeyKind(*report.signer) + ", " +
        (report.chunk_digest ? "chunk digest" : "whole-file digest");
    if (report.level > 1) {
      words += ", nested signature at level " + std::to_string(report.level);
    }
    words += ")";
    if (report.root) {
      words += ", chained to " + Quoted(report.root->subject());
      if (!dir.empty()) words += " in " + dir;
    }
    v->message = std::move(words);
    return;
  }
  // The raw message from verification goes into detail for every failure; message holds the
  // readable line.
  v->detail = result.message();
  switch (report.failure) {
    // A content digest that differs and a signature that differs are both reported as the file not
    // matching.
    case VerifyFailure::kCodeDigest:
    case VerifyFailure::kSignatureDifferent:
      v->reason = Reason::kMismatch;
      v->message = "BAD signature: the file does not match" + where;
      return;
    case VerifyFailure::kSignatureValue:
      v->reason = Reason::kInvalid;
      v->message =
          "BAD signature: the signature value does not verify with "
          "the key of " +
          (report.signer ? Quoted(report.signer->subject())
                         : std::string("the signer")) +
          where;
      return;
    case VerifyFailure::kUnsupportedAlgorithm:
      v->reason = Reason::kUnsupported;
      v->message =
          "BAD signature: the signer's certificate " +
          (report.signer ? Quoted(report.signer->subject()) + " " : "") +
          "is neither RSA with SHA-256 nor SM2 with SM3" + where;
      return;
    // This case dereferences both report.signer and store, and it points to tolvex-iso-trust as
    // the way to trust the root.
    case VerifyFailure::kUntrusted:
      v->reason = Reason::kUntrusted;
      v->store = store->summary.dir;
      v->message =
          "signer not trusted: " +
          isoverify::UntrustedSignerDetail(*report.signer, store->summary) +
          where + "; to trust its root: tolvex-iso-trust add ROOT.pem";
      return;
    // Every other failure, the decode failures included, is reported as a malformed signature
    // file, with its words from MalformedWords.
    default:
      v->reason = Reason::kMalformed;
      v->message = "BAD signature: malformed signature file " + sig_path +
                   ": " + MalformedWords(report.failure) + where;
      return;
  }
}

// The signature read and decoded, or the verdict that ends the check.
StatusOr<isoverify::DecodedSignatureFile> ReadAndDecode(
    Verdict* v, const SignaturePath& sig) {
  StatusOr<Bytes> content = ReadSignature(sig);
  if (!content.ok()) {
    CannotRead(v, content.status(), "the signature");
    // A missing signature is told apart from a missing file by kMissingSignature.
    if (v->reason == Reason::kMissing) v->reason = Reason::kMissingSignature;
    return content.status();
  }
  VerifyReport report;
  // The decoder fills report, so FromReport can name the step that failed.
  StatusOr<isoverify::DecodedSignatureFile> decoded =
      isoverify::DecodeSignatureFile(*content, &report);
  if (!decoded.ok()) {
    // No store yet, because verification was never reached.
    FromReport(v, decoded.status(), report, sig.path, /*store=*/nullptr);
  }
  return decoded;
}

// What the signature's time rests on, from the level that verified.
StampedSigner StampedOf(const VerifyReport& report) {
  // Copies what the time check rests on; with kNone, token_presence keeps the value StampedSigner
  // starts with.
  StampedSigner s{.signer = report.signer,
                  .root = report.root,
                  .certificates = report.certificates,
                  .token = report.time_stamp.token,
                  .signature_value = report.time_stamp.signature_value};
  switch (report.time_stamp.presence) {
    case isoverify::TokenPresence::kNone:
      break;
    case isoverify::TokenPresence::kOne:
      s.token_presence = StampedSigner::Token::kOne;
      break;
    case isoverify::TokenPresence::kMalformed:
      s.token_presence = StampedSigner::Token::kMalformed;
      break;
  }
  return s;
}

void Verify(Verdict* v, const isoverify::DecodedSignatureFile& decoded,
            const std::string& sig_path, bool require_timestamp) {
  VerifyReport report;
  // Exactly one of digest and chunk carries the computed digest, as digest_kind selects; the other
  // is passed empty.
  const ByteView digest =
      v->digest_kind == DigestKind::kWhole ? ByteView(v->digest) : ByteView();
  const ByteView chunk =
      v->digest_kind == DigestKind::kChunk ? ByteView(v->digest) : ByteView();
  const cert::TrustStore& store = cert::ProcessTrustStore();
  Status result =
      isoverify::VerifyDecodedSignature(decoded, digest, chunk, store, &report);
  FromReport(v, result, report, sig_path, &store);
  // The time is checked only after a good signature; any failure verdict is returned as it stands.
  if (v->reason != Reason::kOk) return;
  StampedSigner signer = StampedOf(report);
  // The time-stamp roots are read only for a signature that has a token.
  static const cert::TrustStore kNoRoots;
  const cert::TrustStore& tsa =
      signer.token_presence == StampedSigner::Token::kOne ? ProcessTsaStore()
                                                          : kNoRoots;
  // The current wall-clock time, in seconds, is the moment the signature's time is checked
  // against.
  CheckSignatureTime(signer, tsa, require_timestamp,
                     static_cast<int64_t>(std::time(nullptr)), v);
}

}  // namespace

Verdict CheckSignedFile(const std::string& file, const SignaturePath& sig,
                        bool require_timestamp) {
  Verdict v;
  v.file = file;
  v.signature = sig.path;
  // Decoding comes first, so a missing or malformed signature ends the check before the file is
  // opened.
  StatusOr<isoverify::DecodedSignatureFile> decoded = ReadAndDecode(&v, sig);
  if (!decoded.ok()) return v;

  StatusOr<input::InputFile> input = input::OpenFileToVerify(file);
  if (!input.ok()) {
    CannotRead(&v, input.status(), "the file");
    return v;
  }
  v.size = input->size;
  // Files at or above sha256::chunkThreshold get only the chunk digest, smaller files only the
  // whole-file digest; just the needed one is computed.
  const bool chunk = input->size >= sha256::chunkThreshold;
  StatusOr<sha256::FileDigests> digests = input::DigestShowingProgress(
      *input, chunk ? input::kChunkDigestLabel : kWholeLabel,
      {.whole = !chunk, .chunk = chunk});
  if (!digests.ok()) {
    CannotRead(&v, digests.status(), "the file");
    // A digest failure is always unreadable, even with kNotFound: the file was already opened.
    v.reason = Reason::kUnreadable;
    return v;
  }
  v.digest_kind = chunk ? DigestKind::kChunk : DigestKind::kWhole;
  v.digest = chunk ? std::move(digests->chunk) : std::move(digests->whole);
  Verify(&v, *decoded, sig.path, require_timestamp);
  return v;
}

Verdict CheckManifest(const std::string& manifest, const SignaturePath& sig,
                      Bytes* content, bool require_timestamp) {
  Verdict v;
  v.file = manifest;
  v.signature = sig.path;
  StatusOr<isoverify::DecodedSignatureFile> decoded = ReadAndDecode(&v, sig);
  if (!decoded.ok()) return v;

  // The whole manifest is read into memory, with a size cap and its own message for a file that is
  // too large.
  StatusOr<Bytes> text = ReadFileBounded(
      manifest, static_cast<size_t>(kMaxManifestSize),
      {.too_large = "manifest " + manifest +
                    " is 4 MiB or larger; a signed checksum list must be "
                    "smaller"});
  if (!text.ok()) {
    CannotRead(&v, text.status(), "the manifest");
    return v;
  }
  v.size = static_cast<int64_t>(text->size());
  StatusOr<Bytes> digest = sha256::Sha256(*text);
  if (!digest.ok()) {
    CannotRead(&v, digest.status(), "the manifest");
    // As in CheckSignedFile, a failed digest is reported as unreadable whatever its code.
    v.reason = Reason::kUnreadable;
    return v;
  }
  v.digest_kind = DigestKind::kWhole;
  v.digest = std::move(*digest);
  Verify(&v, *decoded, sig.path, require_timestamp);
  // *content is filled only on a good verdict; on every other verdict it is left untouched.
  if (v.reason == Reason::kOk) *content = std::move(*text);
  return v;
}

Verdict CheckListed(const std::string& manifest, const ManifestEntry& entry,
                    bool ignore_missing) {
  Verdict v;
  v.manifest = manifest;
  v.line = entry.line;
  v.expected = entry.sha256;
  // No signature is involved here; the listed name is resolved first, and a refused name ends the
  // check before anything is opened.
  StatusOr<std::string> path = ListedPath(manifest, entry.name);
  if (!path.ok()) {
    // The verdict names the file as listed, since no path was formed.
    v.file = entry.name;
    v.reason = Reason::kRefused;
    v.message = "refused: " + path.status().message();
    return v;
  }
  v.file = *path;
  StatusOr<input::InputFile> input = input::OpenFileToVerify(*path);
  if (!input.ok()) {
    // Only a file that does not exist is skipped, and only with ignore_missing; any other open
    // failure still counts as a failure.
    if (ignore_missing && input.status().code() == StatusCode::kNotFound) {
      v.reason = Reason::kSkipped;
      v.message = "skipped: it does not exist (--ignore-missing)";
      return v;
    }
    CannotRead(&v, input.status(), "the file");
    return v;
  }
  v.size = input->size;
  // Always the whole-file digest, whatever the size, because the manifest lists the SHA-256 of
  // whole files.
  StatusOr<sha256::FileDigests> digests =
      input::DigestShowingProgress(*input, kWholeLabel, {.whole = true});
  if (!digests.ok()) {
    CannotRead(&v, digests.status(), "the file");
    v.reason = Reason::kUnreadable;
    return v;
  }
  v.digest_kind = DigestKind::kWhole;
  v.digest = std::move(digests->whole);
  // On a match the reason stays at Verdict's default; only a mismatch sets one.
  if (Equal(v.digest, entry.sha256)) {
    v.message = "good: its SHA-256 matches " + manifest;
  } else {
    v.reason = Reason::kMismatch;
    v.message = "BAD: its SHA-256 differs from the one " + manifest +
                " lists (line " + std::to_string(entry.line) + ")";
  }
  return v;
}

Verdict ManifestLineVerdict(const std::string& manifest,
                            const ManifestLineError& error) {
  Verdict v;
  // The file is named "manifest:line", e.g. "SUMS:7".
  v.file = manifest + ":" + std::to_string(error.line);
  v.manifest = manifest;
  v.line = error.line;
  v.reason = Reason::kMalformed;
  v.message = "malformed line: " + error.message;
  return v;
}

}  // namespace tolvex::verify
