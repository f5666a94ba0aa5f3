#include "isoverify/pkcs7_verify.h"

#include <optional>
#include <utility>

#include "isoverify/content.h"
#include "isoverify/messages.h"
#include "isoverify/oids.h"
#include "isoverify/time_stamp.h"
#include "isoverify/trust_message.h"
#include "sha256/sha256.h"

namespace tolvex::isoverify {
namespace {

// What the levels of one verification share besides the digests.
struct VerifyWalk {
  const std::vector<cert::CertPtr>& root_certs;
  const cert::TrustStoreSummary& store;
  cert::VerifyBudget* budget;
  int nested_tried = 0;
  // Whether an accepted signer's certificate must chain to root_certs.
  bool anchored = true;
  // Told about each level as it ends, when given: the last level told is
  // the one whose result is the verification's.
  VerifyReport* report = nullptr;
};

// What one level found, told to the walk's report.
struct LevelNote {
  int depth = 0;
  bool chunk_signer = false;
  bool chunk_digest = false;
  cert::CertPtr signer;
  std::vector<cert::CertPtr> certificates;
  SignatureTimeStamp time_stamp;
};

Status Told(VerifyWalk* walk, const LevelNote& note, VerifyFailure failure,
            Status result, cert::CertPtr root = nullptr) {
  if (walk->report != nullptr) {
    *walk->report = VerifyReport{
        failure,     note.depth,      note.chunk_signer, note.chunk_digest,
        note.signer, std::move(root), note.certificates, note.time_stamp};
  }
  return result;
}

// The kind of a failed pkcs7SignatureVerifyCustom. Its messages are this
// unit's own constants; a budget that refused the signature check reads as
// a signature that does not verify, as its message says.
VerifyFailure FailureOfCheck(const Status& result) {
  const std::string& m = result.message();
  if (m == kMsgAttrValue) return VerifyFailure::kAttrValue;
  if (m == kMsgSignatureDifferent) return VerifyFailure::kSignatureDifferent;
  if (m == kMsgUnsupportedAlgorithm) {
    return VerifyFailure::kUnsupportedAlgorithm;
  }
  return VerifyFailure::kSignatureValue;
}

Status VerifyLevel(const SignedData& sd, ByteView digest, ByteView chunk_digest,
                   int depth, bool digest_is_chunk, VerifyWalk* walk);

// The nested signatures of a failed level, in order, until one is accepted;
// the result of the last one tried, or level_result when none was.
Status VerifyNested(const signerInfo& first, ByteView digest,
                    ByteView chunk_digest, int depth, bool digest_is_chunk,
                    VerifyWalk* walk, Status level_result) {
  for (const attribute& a : first.UnauthenticatedAttributes) {
    std::optional<signedEnvelope> nested = NestedSignatureOf(a);
    if (!nested) continue;
    // Past either bound every further nested signature would fail the same
    // way, so the walk ends here: a hostile file can neither exhaust the
    // stack nor keep the verification busy.
    if (depth >= kMaxNestingDepth || walk->nested_tried >= kMaxNestedLevels) {
      return Told(walk, {.depth = depth + 1, .chunk_digest = digest_is_chunk},
                  VerifyFailure::kTooManyNested, Error(kMsgTooManyNested));
    }
    ++walk->nested_tried;
    // A time-stamp token is tried as any unknown attribute is, but its
    // failure says nothing about the signature: the report keeps the level
    // that holds it. The result, and so the message, stay the try's.
    std::optional<VerifyReport> holder;
    if (walk->report != nullptr && Equal(a.Type, oidSignatureTimeStampToken)) {
      holder = *walk->report;
    }
    level_result = VerifyLevel(nested->content, digest, chunk_digest, depth + 1,
                               digest_is_chunk, walk);
    if (holder && !level_result.ok()) *walk->report = std::move(*holder);
    // With the budget spent no further signature can be accepted, and the
    // message stays that of the step where it ran out.
    if (level_result.ok() || walk->budget->spent()) break;
  }
  return level_result;
}

Status VerifyLevel(const SignedData& sd, ByteView digest, ByteView chunk_digest,
                   int depth, bool digest_is_chunk, VerifyWalk* walk) {
  LevelNote note{.depth = depth, .chunk_digest = digest_is_chunk};
  const auto fail = [&](VerifyFailure failure, const char* message) {
    return Told(walk, note, failure, Error(message));
  };
  if (!sd.Certificates || !sd.SignerInfos) {
    return fail(VerifyFailure::kSignInfo, kMsgSignInfo);
  }

  if (sd.Certificates->size() > kMaxCertificates) {
    return fail(VerifyFailure::kSignCertificate, kMsgSignCertificate);
  }
  std::vector<cert::CertPtr> certificates;
  for (const der::Element& e : *sd.Certificates) {
    if (!walk->budget->TakeCertificate()) {
      return fail(VerifyFailure::kSignCertificate, kMsgSignCertificate);
    }
    StatusOr<cert::CertPtr> c = cert::parseCertificate(e.full);
    if (!c.ok()) {
      return fail(VerifyFailure::kSignCertificate, kMsgSignCertificate);
    }
    certificates.push_back(std::move(*c));
  }
  if (certificates.empty()) {
    return fail(VerifyFailure::kSignCertificate, kMsgSignCertificate);
  }
  note.signer = certificates.front();
  if (walk->report != nullptr) note.certificates = certificates;

  if (sd.SignerInfos->size() > kMaxSignerInfos) {
    return fail(VerifyFailure::kSignInfo, kMsgSignInfo);
  }
  std::vector<signerInfo> signers;
  for (const der::Element& e : *sd.SignerInfos) {
    ByteView rest;
    StatusOr<signerInfo> s = ParseSignerInfo(e.full, &rest);
    if (!s.ok()) return fail(VerifyFailure::kSignInfo, kMsgSignInfo);
    signers.push_back(std::move(*s));
  }
  if (signers.empty()) return fail(VerifyFailure::kSignInfo, kMsgSignInfo);
  const signerInfo& first = signers.front();

  // The last chunk signer that decodes wins, but one that does not decode
  // ends the search.
  std::optional<signerInfo> chunk_signer;
  for (const attribute& a : first.UnauthenticatedAttributes) {
    if (!Equal(a.Type, oidChunkSigner)) continue;
    ByteView rest;
    StatusOr<signerInfo> s = ParseSignerInfo(a.Value.full, &rest);
    if (!s.ok()) break;
    chunk_signer = std::move(*s);
  }

  ByteView level_digest = digest;
  bool level_digest_is_chunk = digest_is_chunk;
  const signerInfo* signer = &first;
  Status result;
  VerifyFailure failure = VerifyFailure::kNone;
  if (chunk_signer) {
    level_digest = chunk_digest;
    level_digest_is_chunk = true;
    signer = &*chunk_signer;
    note.chunk_signer = true;
    note.chunk_digest = true;
  }
  if (walk->report != nullptr) note.time_stamp = FindTimeStampToken(*signer);
  if (!chunk_signer) {
    ByteView rest;
    StatusOr<contentInfo> content =
        ParseContentInfo(sd.ContentInfo.full, &rest);
    if (!content.ok() || !rest.empty()) {
      return fail(VerifyFailure::kContentInfo, kMsgContentInfo);
    }
    StatusOr<elfSignDescription> description =
        ParseElfSignDescription(content->Content, &rest);
    if (!description.ok() || !rest.empty()) {
      return fail(VerifyFailure::kSignDescription, kMsgSignDescription);
    }
    if (!Equal(description->CodeDigest.content, digest)) {
      result = Error(kMsgCodeDigest);
      failure = VerifyFailure::kCodeDigest;
    }
  }

  if (result.ok()) {
    result = pkcs7SignatureVerifyCustom(level_digest, *signer,
                                        certificates.front(), walk->budget);
    if (!result.ok()) failure = FailureOfCheck(result);
  }
  if (result.ok() && !walk->anchored) {
    return Told(walk, note, VerifyFailure::kNone, OkStatus());
  }
  if (result.ok()) {
    cert::CertInfo info{certificates.front(), walk->root_certs};
    std::vector<cert::CertPtr> intermediates(certificates.begin() + 1,
                                             certificates.end());
    cert::CertPtr root;
    if (info.VerifyRootChain(intermediates, walk->budget, &root)) {
      return Told(walk, note, VerifyFailure::kNone, OkStatus(),
                  std::move(root));
    }
    result = Error(UntrustedSignerMessage(*certificates.front(), walk->store));
    failure = VerifyFailure::kUntrusted;
  }
  result = Told(walk, note, failure, std::move(result));
  if (walk->budget->spent()) return result;
  return VerifyNested(first, level_digest, chunk_digest, depth,
                      level_digest_is_chunk, walk, std::move(result));
}

}  // namespace

Status Pkcs7SignVerifyWithP7(const SignedData& sd, ByteView digest,
                             ByteView chunk_digest,
                             const cert::TrustStore& store,
                             cert::VerifyBudget* budget, VerifyReport* report) {
  cert::VerifyBudget own;
  VerifyWalk walk{store.roots, store.summary,
                  budget != nullptr ? budget : &own};
  walk.report = report;
  return VerifyLevel(sd, digest, chunk_digest, 1, false, &walk);
}

Status Pkcs7SignVerifyUnanchored(const SignedData& sd, ByteView digest,
                                 ByteView chunk_digest,
                                 cert::VerifyBudget* budget,
                                 VerifyReport* report) {
  static const std::vector<cert::CertPtr> no_roots;
  const cert::TrustStoreSummary no_store;
  cert::VerifyBudget own;
  VerifyWalk walk{no_roots, no_store, budget != nullptr ? budget : &own};
  walk.anchored = false;
  walk.report = report;
  return VerifyLevel(sd, digest, chunk_digest, 1, false, &walk);
}

Status pkcs7SignatureVerifyWithSignData(
    const SignedData& sd, ByteView digest, ByteView chunk_digest,
    const std::vector<cert::CertPtr>& root_certs,
    const cert::TrustStoreSummary* store, cert::VerifyBudget* budget) {
  cert::TrustStoreSummary given;
  if (store == nullptr) {
    given.listed = true;
    given.loaded = root_certs.size();
    store = &given;
  }
  cert::VerifyBudget own;
  VerifyWalk walk{root_certs, *store, budget != nullptr ? budget : &own};
  return VerifyLevel(sd, digest, chunk_digest, 1, false, &walk);
}

Status pkcs7SignatureVerifyCustom(ByteView digest, const signerInfo& signer,
                                  const cert::CertPtr& certificate,
                                  cert::VerifyBudget* budget) {
  Bytes ed = marshalElfSignDescription(digest);
  StatusOr<Bytes> md = sha256::Sha256(ed);
  if (!md.ok()) return md.status();
  contentInfo ci = setContentInfo(ed);
  for (const attribute& a : signer.AuthenticatedAttributes) {
    if (!Equal(a.Type, oidMessageDigest)) continue;
    der::Reader values(a.Value.content);
    der::Element value;
    if (!values.ReadAny(&value) || !values.empty()) {
      return Error(kMsgAttrValue);
    }
    if (Equal(value.content, *md)) {
      return ci.verifyFinal(*md, certificate, signer, budget);
    }
  }
  return Error(kMsgSignatureDifferent);
}

}  // namespace tolvex::isoverify
