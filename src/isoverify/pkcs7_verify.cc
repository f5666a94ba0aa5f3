#include "isoverify/pkcs7_verify.h"

#include <climits>
#include <optional>
#include <utility>

#include "isoverify/content.h"
#include "isoverify/messages.h"
#include "isoverify/oids.h"
#include "isoverify/trust_message.h"
#include "sha256/sha256.h"

namespace tolvex::isoverify {
namespace {

// What the levels of one verification share besides the digests.
struct verifyWalk {
  const std::vector<cert::CertPtr>& rootCerts;
  const cert::TrustStoreSummary& store;
  cert::VerifyBudget* budget;
  int nestedTried = 0;
  // Whether an accepted signer's certificate must chain to rootCerts.
  bool anchored = true;
};

Status verifyLevel(const SignedData& sd, ByteView digest, ByteView chunkDigest,
                   int depth, verifyWalk* walk);

// The nested signatures of a failed level, in order, until one is accepted;
// the result of the last one tried, or levelResult when none was.
Status verifyNested(const signerInfo& first, ByteView digest,
                    ByteView chunkDigest, int depth, verifyWalk* walk,
                    Status levelResult) {
  for (const attribute& a : first.UnauthenticatedAttributes) {
    if (Equal(a.Type, oidSkippedNested)) continue;
    ByteView rest;
    StatusOr<signedEnvelope> nested =
        parseSignedEnvelope(a.Value.content, &rest);
    if (!nested.ok() || !rest.empty()) continue;
    // Past either bound every further nested signature would fail the same
    // way, so the walk ends here: a hostile file can neither exhaust the
    // stack nor keep the verification busy.
    if (depth >= kMaxNestingDepth || walk->nestedTried >= kMaxNestedLevels) {
      return Error(kMsgTooManyNested);
    }
    ++walk->nestedTried;
    levelResult =
        verifyLevel(nested->content, digest, chunkDigest, depth + 1, walk);
    // With the budget spent no further signature can be accepted, and the
    // message stays that of the step where it ran out.
    if (levelResult.ok() || walk->budget->spent()) break;
  }
  return levelResult;
}

Status verifyLevel(const SignedData& sd, ByteView digest, ByteView chunkDigest,
                   int depth, verifyWalk* walk) {
  if (!sd.Certificates || !sd.SignerInfos) return Error(kMsgSignInfo);

  if (sd.Certificates->size() > kMaxCertificates) {
    return Error(kMsgSignCertificate);
  }
  std::vector<cert::CertPtr> certificates;
  for (const der::Element& e : *sd.Certificates) {
    if (!walk->budget->TakeCertificate()) return Error(kMsgSignCertificate);
    StatusOr<cert::CertPtr> c = cert::parseCertificate(e.full);
    if (!c.ok()) return Error(kMsgSignCertificate);
    certificates.push_back(std::move(*c));
  }
  if (certificates.empty()) return Error(kMsgSignCertificate);

  if (sd.SignerInfos->size() > kMaxSignerInfos) return Error(kMsgSignInfo);
  std::vector<signerInfo> signers;
  for (const der::Element& e : *sd.SignerInfos) {
    ByteView rest;
    StatusOr<signerInfo> s = parseSignerInfo(e.full, &rest);
    if (!s.ok()) return Error(kMsgSignInfo);
    signers.push_back(std::move(*s));
  }
  if (signers.empty()) return Error(kMsgSignInfo);
  const signerInfo& first = signers.front();

  // The last chunk signer that decodes wins, but one that does not decode
  // ends the search.
  std::optional<signerInfo> chunkSigner;
  for (const attribute& a : first.UnauthenticatedAttributes) {
    if (!Equal(a.Type, oidChunkSigner)) continue;
    ByteView rest;
    StatusOr<signerInfo> s = parseSignerInfo(a.Value.full, &rest);
    if (!s.ok()) break;
    chunkSigner = std::move(*s);
  }

  ByteView levelDigest = digest;
  const signerInfo* signer = &first;
  Status result;
  if (chunkSigner) {
    levelDigest = chunkDigest;
    signer = &*chunkSigner;
  } else {
    ByteView rest;
    StatusOr<contentInfo> content =
        parseContentInfo(sd.ContentInfo.full, &rest);
    if (!content.ok() || !rest.empty()) return Error(kMsgContentInfo);
    StatusOr<elfSignDescription> description =
        parseElfSignDescription(content->Content, &rest);
    if (!description.ok() || !rest.empty()) return Error(kMsgSignDescription);
    if (!Equal(description->CodeDigest.content, digest)) {
      result = Error(kMsgCodeDigest);
    }
  }

  if (result.ok()) {
    result = pkcs7SignatureVerifyCustom(levelDigest, *signer,
                                        certificates.front(), walk->budget);
  }
  if (result.ok() && !walk->anchored) return OkStatus();
  if (result.ok()) {
    cert::CertInfo info{certificates.front(), walk->rootCerts};
    std::vector<cert::CertPtr> intermediates(certificates.begin() + 1,
                                             certificates.end());
    if (info.VerifyRootChain(intermediates, walk->budget)) return OkStatus();
    result = Error(untrustedSignerMessage(*certificates.front(), walk->store));
  }
  if (walk->budget->spent()) return result;
  return verifyNested(first, levelDigest, chunkDigest, depth, walk,
                      std::move(result));
}

}  // namespace

Status Pkcs7SignVerifyWithP7(const SignedData& sd, ByteView digest,
                             ByteView chunkDigest, cert::VerifyBudget* budget) {
  return pkcs7SignatureVerifyWithSignData(sd, digest, chunkDigest,
                                          cert::TrustedRoots(),
                                          &cert::trustStoreSummary(), budget);
}

Status Pkcs7SignVerifyUnanchored(const SignedData& sd, ByteView digest,
                                 ByteView chunkDigest,
                                 cert::VerifyBudget* budget) {
  static const std::vector<cert::CertPtr> noRoots;
  const cert::TrustStoreSummary noStore;
  cert::VerifyBudget own;
  verifyWalk walk{noRoots, noStore, budget != nullptr ? budget : &own};
  walk.anchored = false;
  return verifyLevel(sd, digest, chunkDigest, 1, &walk);
}

Status pkcs7SignatureVerifyWithSignData(
    const SignedData& sd, ByteView digest, ByteView chunkDigest,
    const std::vector<cert::CertPtr>& rootCerts,
    const cert::TrustStoreSummary* store, cert::VerifyBudget* budget) {
  cert::TrustStoreSummary given;
  if (store == nullptr) {
    given.listed = true;
    given.loaded = rootCerts.size();
    store = &given;
  }
  cert::VerifyBudget own;
  verifyWalk walk{rootCerts, *store, budget != nullptr ? budget : &own};
  return verifyLevel(sd, digest, chunkDigest, 1, &walk);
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

UniquePtr<BIGNUM> BigIntBin2bn(ByteView octets) {
  if (octets.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return UniquePtr<BIGNUM>(
      BN_bin2bn(octets.data(), static_cast<int>(octets.size()), nullptr));
}

}  // namespace tolvex::isoverify
