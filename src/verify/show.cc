/*
 * Describes a signature file without verifying it. The file's first PEM block is decoded, every
 * DER envelope in it is walked, and one Inspector turns the first envelope's SignedData into
 * nested ShownLevel records. Each record holds certificates, signer infos, the first signer info's
 * unauthenticated attributes, its chunk signer, nested signatures and the signed content. Each
 * structural problem is recorded with its byte offset in the decoded body instead of stopping the
 * walk. A single Inspector serves the whole file, so its counters cap certificates, signers,
 * attributes and nested levels across all levels together, and reaching a cap sets
 * ShownFile::truncated. ShownText and ShownJson then render only the finished ShownFile.
 */
#include "verify/show.h"

#include <openssl/objects.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/der.h"
#include "base/ossl.h"
#include "base/pem.h"
#include "cert/cert.h"
#include "cert/verify_budget.h"
#include "isoverify/attributes.h"
#include "isoverify/content.h"
#include "isoverify/envelope.h"
#include "isoverify/oids.h"
#include "isoverify/pkcs7_verify.h"
#include "isoverify/signer_info.h"
#include "isoverify/time_stamp.h"
#include "verify/time_stamp.h"
#include "verify/verdict.h"

namespace tolvex::verify {
namespace {

using isoverify::attribute;
using isoverify::SignedData;
using isoverify::signerInfo;
using Json = nlohmann::ordered_json;

// Limits on what one file makes the inspection parse and print, beside the
// verification's own nesting bounds.
constexpr size_t kMaxShownCertificates = cert::VerifyBudget::kCertificates;
// These caps apply per file, shared by every level through the single Inspector, not per level.
constexpr size_t kMaxShownSigners = 1024;
constexpr size_t kMaxShownAttributes = 16384;

// 1.2.840.113549.1.9.5 (signingTime) and 1.2.840.113549.1.9.16.2.14
// (timeStampToken).
const Bytes kOidSigningTime = der::OidFromText("1.2.840.113549.1.9.5");
// Kept as encoded identifier bytes, so attribute types are compared with them directly, without
// converting each type to text.
const Bytes kOidTimeStampToken = der::OidFromText("1.2.840.113549.1.9.16.2.14");

// "sha256 (2.16.840.1.101.3.4.2.1)", or the dotted text alone when OpenSSL
// has no name for it.
std::string OidName(ByteView content) {
  // OidToText gives empty text for content that is not a valid identifier, and that case is
  // reported rather than looked up.
  const std::string dotted = der::OidToText(content);
  if (dotted.empty()) return "(malformed identifier)";
  // The argument 1 makes OBJ_txt2obj accept only the dotted numeric form, so the lookup cannot
  // match the text as a short or long name.
  UniquePtr<ASN1_OBJECT> obj(OBJ_txt2obj(dotted.c_str(), 1));
  const int nid = obj ? OBJ_obj2nid(obj.get()) : NID_undef;
  // An identifier OpenSSL does not know gives NID_undef, and the dotted text is returned alone.
  const char* name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
  if (name == nullptr) return dotted;
  return std::string(name) + " (" + dotted + ")";
}

class Inspector {
 public:
  Inspector(ByteView body, ShownFile* file) : body_(body), file_(file) {}

  // Fills one level in a fixed order: certificates, then signer infos, then the first signer
  // info's unauthenticated attributes, which may call Level again for nested signatures, then the
  // signed content. Missing or malformed parts become problems and the walk goes on, so a level
  // without certificates still shows its signers.
  ShownLevel Level(const SignedData& sd, int depth, ByteView envelope,
                   std::string origin) {
    ShownLevel level;
    level.level = depth;
    level.offset = Offset(envelope);
    level.origin = std::move(origin);
    level.version = sd.Version;
    const std::string where = "level " + std::to_string(depth);

    level.certificates_present = sd.Certificates.has_value();
    if (!sd.Certificates) {
      Problem(where, level.offset, "it carries no certificates");
    } else {
      if (sd.Certificates->empty()) {
        Problem(where, level.offset, "its set of certificates is empty");
      }
      // Going over the verification's own limit is reported, but certificates are still listed up
      // to the display cap.
      if (sd.Certificates->size() > isoverify::kMaxCertificates) {
        Problem(where, level.offset,
                "it carries more than " +
                    std::to_string(isoverify::kMaxCertificates) +
                    " certificates");
      }
      size_t index = 0;
      for (const der::Element& e : *sd.Certificates) {
        // c is built before the cap check, but the break drops it, so the first certificate past
        // the cap never appears.
        ShownCertificate c{.index = ++index, .offset = Offset(e.full)};
        if (certificates_left_ == 0) {
          file_->truncated = "certificates after the first " +
                             std::to_string(kMaxShownCertificates) +
                             " are not shown";
          break;
        }
        --certificates_left_;
        StatusOr<cert::CertPtr> parsed = cert::parseCertificate(e.full);
        if (parsed.ok()) {
          c.text = cert::DescribeCertificate(**parsed);
        } else {
          c.error = parsed.status().message();
          Problem(where + ", certificate " + std::to_string(c.index), c.offset,
                  "it does not parse (" + c.error + ")");
        }
        level.certificates.push_back(std::move(c));
      }
    }

    level.signer_infos_present = sd.SignerInfos.has_value();
    // Only signer info 1 is kept for the attribute walk, and only when it decodes. Otherwise first
    // stays empty, and no chunk signer or nested level is looked for.
    std::optional<signerInfo> first;
    if (!sd.SignerInfos) {
      Problem(where, level.offset, "it carries no signer infos");
    } else {
      if (sd.SignerInfos->empty()) {
        Problem(where, level.offset, "its set of signer infos is empty");
      }
      if (sd.SignerInfos->size() > isoverify::kMaxSignerInfos) {
        Problem(where, level.offset,
                "it carries more than " +
                    std::to_string(isoverify::kMaxSignerInfos) +
                    " signer infos");
      }
      size_t index = 0;
      for (const der::Element& e : *sd.SignerInfos) {
        ++index;
        if (signers_left_ == 0) {
          file_->truncated = "signer infos after the first " +
                             std::to_string(kMaxShownSigners) +
                             " are not shown";
          break;
        }
        --signers_left_;
        ByteView rest;
        StatusOr<signerInfo> si = isoverify::ParseSignerInfo(e.full, &rest);
        const std::string signer_where =
            where + ", signer info " + std::to_string(index);
        if (!si.ok()) {
          // A signer info that does not decode still gets an entry with decoded false, so the
          // shown indices run without gaps.
          level.signer_infos.push_back(
              {.index = index, .offset = Offset(e.full)});
          Problem(signer_where, Offset(e.full), "it does not decode");
          continue;
        }
        level.signer_infos.push_back(
            Signer(*si, index, Offset(e.full), signer_where));
        if (index == 1) first = std::move(*si);
      }
    }

    bool has_chunk_signer = false;
    if (first) {
      // Unauthenticated reads level.signer_infos.front(). That entry exists here because first is
      // set only after signer info 1 was pushed.
      has_chunk_signer = Unauthenticated(*first, depth, where, &level);
      level.checked = has_chunk_signer ? "the chunk signer of signer info 1"
                                       : "signer info 1";
    }
    // The needed flag is true only when no chunk signer decoded. With a chunk signer, a content
    // error is still kept on the level but is not added to the file's problems.
    Content(sd, &level, where, !has_chunk_signer);
    return level;
  }

 private:
  size_t Offset(ByteView v) const {
    // Offsets count from the start of the decoded DER body. A view that starts outside it gives 0
    // instead of a wrapped value, and one that starts exactly at the end gives body_.size().
    if (v.data() < body_.data() || v.data() > body_.data() + body_.size()) {
      return 0;
    }
    return static_cast<size_t>(v.data() - body_.data());
  }

  // One more attribute may be looked at; false, with a note, once the
  // file's share is used up.
  bool TakeAttribute() {
    if (attributes_left_ == 0) {
      file_->truncated = "attributes after the first " +
                         std::to_string(kMaxShownAttributes) + " are not shown";
      return false;
    }
    --attributes_left_;
    return true;
  }

  void Problem(const std::string& where, std::optional<size_t> offset,
               const std::string& message) {
    file_->problems.push_back({where, offset, message});
  }

  ShownSigner Signer(const signerInfo& si, size_t index, size_t offset,
                     const std::string& where) {
    ShownSigner s{.index = index, .offset = offset, .decoded = true};
    s.issuer = cert::NameText(si.IssuerAndSerialNumber.IssuerName.full);
    s.serial = cert::ColonHex(si.IssuerAndSerialNumber.SerialNumber);
    s.digest_algorithm = OidName(si.DigestAlgorithm.Algorithm);
    s.signature_algorithm = OidName(si.DigestEncryptionAlgorithm.Algorithm);
    s.signature_size = si.EncryptedDigest.size();
    // Each authenticated attribute takes from the shared attribute cap. Once the cap is spent, the
    // rest of this signer's attributes are skipped and truncated is set.
    for (const attribute& a : si.AuthenticatedAttributes) {
      if (!TakeAttribute()) break;
      der::Reader values(a.Value.content);
      der::Element value;
      // one is true only when the attribute's value set holds exactly one element. An empty set or
      // a set of two elements fails it.
      const bool one = values.ReadAny(&value) && values.empty();
      // A messageDigest that is not a single value is a problem, while a signingTime that is not
      // single is passed over without a note.
      if (Equal(a.Type, isoverify::oidMessageDigest)) {
        if (one) {
          s.message_digests.push_back(HexLower(value.content));
        } else {
          Problem(where, Offset(a.Value.full),
                  "a messageDigest attribute holds other than one value");
        }
      } else if (Equal(a.Type, kOidSigningTime) && one) {
        s.signing_time = cert::TimeText(value.full);
      }
    }
    const isoverify::SignatureTimeStamp stamp =
        isoverify::FindTimeStampToken(si);
    // The roots are read only for a file that has a token.
    if (stamp.presence != isoverify::TokenPresence::kNone) {
      // A malformed token is still summarized, with the third argument telling TokenSummary that
      // it is malformed.
      s.time_stamp =
          TokenSummary(stamp.token, stamp.signature_value,
                       stamp.presence == isoverify::TokenPresence::kMalformed,
                       ProcessTsaStore());
    }
    return s;
  }

  // The first signer info's unauthenticated attributes: the chunk signer
  // the verification checks, and the nested signatures it tries, shown as
  // levels of their own. Whether a chunk signer decoded.
  bool Unauthenticated(const signerInfo& first, int depth,
                       const std::string& where, ShownLevel* level) {
    // Assumes Level pushed signer info 1 before calling, so front() is that signer's entry.
    ShownSigner& shown = level->signer_infos.front();
    std::optional<signerInfo> chunk;
    size_t chunk_offset = 0;
    bool search_ended = false;
    size_t index = 0;
    for (const attribute& a : first.UnauthenticatedAttributes) {
      if (!TakeAttribute()) break;
      // Counted after TakeAttribute succeeds, so the attribute numbers in problem locations follow
      // the order of the inspected attributes.
      ++index;
      ShownAttribute attr{.offset = Offset(a.Value.full),
                          .type = der::OidToText(a.Type)};
      if (Equal(a.Type, isoverify::oidChunkSigner)) {
        ByteView rest;
        StatusOr<signerInfo> s =
            isoverify::ParseSignerInfo(a.Value.full, &rest);
        // The last one that decodes is checked, but one that does not
        // decode ends the search.
        if (s.ok() && !search_ended) {
          chunk = std::move(*s);
          chunk_offset = Offset(a.Value.full);
          attr.role = "chunk signer";
        } else {
          // Example: chunk attributes A (decodes), B (fails), C (decodes). A is kept, B ends the
          // search, and C is labelled not checked, so A is shown as checked. Without B, C would
          // replace A as the last one that decodes.
          search_ended = true;
          attr.role = s.ok() ? "chunk signer (not checked: an earlier one "
                               "does not decode)"
                             : "chunk signer (does not decode)";
        }
      } else if (Equal(a.Type, isoverify::oidSkippedNested)) {
        attr.role = "skipped (never tried as a nested signature)";
      } else {
        // Any type other than the chunk-signer and skipped markers is tried as a nested signature
        // first. So an attribute is labelled a time-stamp token only when NestedSignatureOf
        // rejects it.
        std::optional<isoverify::signedEnvelope> nested =
            isoverify::NestedSignatureOf(a);
        if (nested) {
          attr.role = "nested signature";
          // The depth and the shared nested_left_ count bound the recursion. Past either limit,
          // the attribute keeps its role but is not descended into.
          if (depth >= isoverify::kMaxNestingDepth || nested_left_ <= 0) {
            Problem(
                where + ", signer info 1, attribute " + std::to_string(index),
                attr.offset,
                "nested signatures go deeper than " +
                    std::to_string(isoverify::kMaxNestingDepth) +
                    " levels or number more than " +
                    std::to_string(isoverify::kMaxNestedLevels));
          } else {
            --nested_left_;
            attr.nested_level = depth + 1;
            // The nested level is built by the same Inspector, so its certificates, signers and
            // attributes draw on the same caps as this level.
            level->nested.push_back(Level(
                nested->content, depth + 1, nested->Raw,
                where + ", signer info 1, attribute " + std::to_string(index)));
          }
        } else if (Equal(a.Type, kOidTimeStampToken)) {
          attr.role = "time-stamp token (not checked)";
        } else {
          attr.role = "other";
        }
      }
      shown.unauthenticated.push_back(std::move(attr));
    }
    // With no chunk signer that decodes, the caller marks signer info 1 itself as the one checked.
    if (!chunk) return false;
    // Index 0 marks the chunk signer, and SignerJson writes that index as null.
    shown.chunk_signer.push_back(
        Signer(*chunk, 0, chunk_offset, where + ", chunk signer"));
    return true;
  }

  void Content(const SignedData& sd, ShownLevel* level,
               const std::string& where, bool needed) {
    ByteView rest;
    StatusOr<isoverify::contentInfo> content =
        isoverify::ParseContentInfo(sd.ContentInfo.full, &rest);
    // Bytes left after the ContentInfo count as a decode failure, just like a parse error.
    if (!content.ok() || !rest.empty()) {
      level->content_error = "the signed content does not decode";
    } else {
      StatusOr<isoverify::elfSignDescription> description =
          isoverify::ParseElfSignDescription(content->Content, &rest);
      if (!description.ok() || !rest.empty()) {
        level->content_error = "the signed content holds no digest record";
      } else {
        // Returning here leaves content_error empty while code_digest is set. The renderers rely
        // on exactly one of the two being filled.
        level->code_digest = HexLower(description->CodeDigest.content);
        return;
      }
    }
    // Only a level without a chunk signer reads its content.
    if (needed) {
      Problem(where + ", signed content", Offset(sd.ContentInfo.full),
              level->content_error);
    }
  }

  // A view into the decoded body, which must outlive the Inspector.
  ByteView body_;
  ShownFile* file_;
  size_t certificates_left_ = kMaxShownCertificates;
  size_t signers_left_ = kMaxShownSigners;
  size_t attributes_left_ = kMaxShownAttributes;
  // Kept signed because the check is nested_left_ <= 0.
  int nested_left_ = isoverify::kMaxNestedLevels;
};

// Text output.

class TextWriter {
 public:
  std::string Take() { return std::move(out_); }

  // Each indent level adds two spaces, and each text passes through cert::OneLineText, with 65536
  // as the second argument, before its newline.
  void Line(int indent, const std::string& text) {
    out_ +=
        cert::OneLineText(std::string(indent * 2, ' ') + text, 65536) + "\n";
  }
  void Field(int indent, const std::string& label, const std::string& value) {
    std::string padded = label + ":";
    // The label and colon are padded to 16 columns. For example, "key:" gets 12 spaces, so the
    // value starts in column 17. A label of 15 or more characters still gets one space.
    padded.resize(std::max<size_t>(padded.size() + 1, 16), ' ');
    Line(indent, padded + value);
  }

  void Level(const ShownLevel& level, int indent) {
    Line(indent, "level " + std::to_string(level.level) + " (" + level.origin +
                     ", byte " + std::to_string(level.offset) +
                     "): SignedData version " + std::to_string(level.version));
    const int in = indent + 1;
    if (level.code_digest) {
      // An empty digest is printed as "(empty)", so the field never ends in a bare space.
      Field(in, "signed content",
            "whole-file SHA-256 " + (level.code_digest->empty()
                                         ? std::string("(empty)")
                                         : *level.code_digest));
    } else {
      Field(in, "signed content", level.content_error);
    }
    if (!level.certificates_present) Line(in, "no certificates");
    for (const ShownCertificate& c : level.certificates) {
      Line(in, "certificate " + std::to_string(c.index) + " (byte " +
                   std::to_string(c.offset) + ")" +
                   (c.index == 1 ? ": the signer's" : ""));
      if (!c.text) {
        Field(in + 1, "error", "does not parse (" + c.error + ")");
        continue;
      }
      Field(in + 1, "subject", c.text->subject);
      Field(in + 1, "issuer", c.text->issuer);
      Field(in + 1, "serial", c.text->serial);
      Field(in + 1, "key", c.text->key);
      Field(in + 1, "not before", c.text->not_before);
      Field(in + 1, "not after", c.text->not_after);
      Field(in + 1, "SHA-256", c.text->sha256);
    }
    if (!level.signer_infos_present) Line(in, "no signer infos");
    for (const ShownSigner& s : level.signer_infos) {
      std::string head = "signer info " + std::to_string(s.index) + " (byte " +
                         std::to_string(s.offset) + ")";
      // checked is set only when signer info 1 decoded. A level without one gets no marker, even
      // on a later signer info.
      if (s.index == 1 && !level.checked.empty()) {
        head += s.chunk_signer.empty() ? ": checked"
                                       : ": checked through its chunk signer";
      }
      Line(in, head);
      Signer(s, in + 1);
      for (const ShownAttribute& a : s.unauthenticated) {
        Line(in + 1, "attribute " + a.type + " (byte " +
                         std::to_string(a.offset) + "): " + a.role +
                         (a.nested_level > 0
                              ? ", level " + std::to_string(a.nested_level)
                              : ""));
      }
      for (const ShownSigner& chunk : s.chunk_signer) {
        Line(in + 1, "chunk signer (byte " + std::to_string(chunk.offset) +
                         "): checked");
        Signer(chunk, in + 2);
      }
    }
    // Nested levels are printed after all of this level's signers, indented one more step.
    for (const ShownLevel& nested : level.nested) Level(nested, indent + 1);
  }

 private:
  void Signer(const ShownSigner& s, int indent) {
    if (!s.decoded) {
      Field(indent, "error", "does not decode");
      return;
    }
    Field(indent, "issuer", s.issuer);
    Field(indent, "serial", s.serial);
    Field(indent, "digest", s.digest_algorithm);
    Field(indent, "signature",
          s.signature_algorithm + ", " + std::to_string(s.signature_size) +
              " bytes");
    for (const std::string& md : s.message_digests) {
      Field(indent, "message digest", md);
    }
    if (s.signing_time) Field(indent, "signing time", *s.signing_time);
    if (s.time_stamp) Field(indent, "time-stamp", *s.time_stamp);
  }

  std::string out_;
};

// JSON output.

Json Text(const std::string& s) { return s.empty() ? Json() : Json(s); }

Json SignerJson(const ShownSigner& s) {
  Json j;
  // Index 0, the chunk signer's marker, becomes null.
  j["index"] = s.index > 0 ? Json(s.index) : Json();
  j["offset"] = s.offset;
  j["decoded"] = s.decoded;
  j["issuer"] = Text(s.issuer);
  j["serial"] = Text(s.serial);
  j["digest_algorithm"] = Text(s.digest_algorithm);
  j["signature_algorithm"] = Text(s.signature_algorithm);
  // An undecoded signer has no signature size, so null is written instead of 0.
  j["signature_size"] = s.decoded ? Json(s.signature_size) : Json();
  j["message_digests"] = s.message_digests;
  j["signing_time"] = s.signing_time ? Json(*s.signing_time) : Json();
  j["time_stamp"] = s.time_stamp ? Json(*s.time_stamp) : Json();
  Json attrs = Json::array();
  for (const ShownAttribute& a : s.unauthenticated) {
    attrs.push_back(
        {{"offset", a.offset},
         {"type", a.type},
         {"role", a.role},
         {"level", a.nested_level > 0 ? Json(a.nested_level) : Json()}});
  }
  j["unauthenticated_attributes"] = std::move(attrs);
  j["chunk_signer"] =
      s.chunk_signer.empty() ? Json() : SignerJson(s.chunk_signer.front());
  return j;
}

Json LevelJson(const ShownLevel& level) {
  Json j;
  j["level"] = level.level;
  j["offset"] = level.offset;
  j["origin"] = level.origin;
  j["version"] = level.version;
  j["content_sha256"] = level.code_digest ? Json(*level.code_digest) : Json();
  j["content_error"] = Text(level.content_error);
  // Null means the SignedData has no certificate set, and an empty array means the set is empty.
  // signer_infos below makes the same distinction.
  Json certs = level.certificates_present ? Json::array() : Json();
  for (const ShownCertificate& c : level.certificates) {
    Json cj;
    cj["index"] = c.index;
    cj["offset"] = c.offset;
    if (c.text) {
      cj["subject"] = c.text->subject;
      cj["issuer"] = c.text->issuer;
      cj["serial"] = c.text->serial;
      cj["key"] = c.text->key;
      cj["not_before"] = c.text->not_before;
      cj["not_after"] = c.text->not_after;
      cj["sha256"] = c.text->sha256;
      cj["error"] = nullptr;
    } else {
      cj["error"] = c.error;
    }
    certs.push_back(std::move(cj));
  }
  j["certificates"] = std::move(certs);
  Json signers = level.signer_infos_present ? Json::array() : Json();
  for (const ShownSigner& s : level.signer_infos) {
    signers.push_back(SignerJson(s));
  }
  j["signer_infos"] = std::move(signers);
  j["checked"] = Text(level.checked);
  Json nested = Json::array();
  for (const ShownLevel& n : level.nested) nested.push_back(LevelJson(n));
  j["nested"] = std::move(nested);
  return j;
}

}  // namespace

// Only the first PEM block is decoded. A missing or empty block is the only problem recorded, and
// nothing else is parsed.
ShownFile InspectSignatureFile(const std::string& path, ByteView content) {
  ShownFile file;
  file.path = path;
  file.size = content.size();
  std::optional<Bytes> body = DecodeFirstPemBlock(std::string_view(
      reinterpret_cast<const char*>(content.data()), content.size()));
  if (!body || body->empty()) {
    file.problems.push_back(
        {"PEM", std::nullopt,
         body ? "the first PEM block is empty" : "it holds no PEM block"});
    return file;
  }
  file.body_size = body->size();
  ByteView rest(*body);
  std::optional<isoverify::signedEnvelope> first;
  // Every envelope must decode, although only the first is inspected. The first failure stops the
  // walk and is recorded with its offset in the body.
  while (!rest.empty()) {
    const size_t at = body->size() - rest.size();
    StatusOr<isoverify::signedEnvelope> envelope =
        isoverify::NextEnvelope(&rest);
    if (!envelope.ok()) {
      file.problems.push_back(
          {"envelope " + std::to_string(file.envelopes + 1), at,
           envelope.status().message() + (file.envelopes == 0
                                              ? ""
                                              : " (only the first is verified, "
                                                "but every one must decode)")});
      break;
    }
    ++file.envelopes;
    if (!first) first = std::move(*envelope);
  }
  if (first) {
    // The Inspector holds a view into *body, which stays alive until this function returns.
    Inspector inspector(*body, &file);
    file.first.push_back(
        inspector.Level(first->content, 1, first->Raw, "envelope 1"));
  }
  return file;
}

std::string ShownText(const ShownFile& file) {
  TextWriter w;
  w.Line(0, file.path + ": " + std::to_string(file.size) + " bytes, DER body " +
                std::to_string(file.body_size) + " bytes, " +
                std::to_string(file.envelopes) +
                (file.envelopes == 1 ? " envelope" : " envelopes") +
                (file.envelopes > 1 ? " (only the first is verified)" : ""));
  for (const ShownLevel& level : file.first) w.Level(level, 0);
  if (!file.truncated.empty()) w.Line(0, file.path + ": " + file.truncated);
  if (file.problems.empty()) {
    std::string checked = file.first.empty() ? "" : file.first.front().checked;
    w.Line(0,
           file.path + ": well-formed; level 1 is checked through " + checked);
  }
  for (const ShownProblem& p : file.problems) {
    w.Line(0,
           file.path + ": malformed: " + p.where +
               (p.offset ? " (byte " + std::to_string(*p.offset) + ")" : "") +
               ": " + p.message);
  }
  return w.Take();
}

std::string ShownJson(const ShownFile& file) {
  Json j;
  j["file"] = file.path;
  j["size"] = file.size;
  // Uses the same test as the text output's "well-formed" line: no recorded problems.
  j["well_formed"] = file.problems.empty();
  Json problems = Json::array();
  for (const ShownProblem& p : file.problems) {
    problems.push_back({{"where", p.where},
                        {"offset", p.offset ? Json(*p.offset) : Json()},
                        {"message", p.message}});
  }
  j["problems"] = std::move(problems);
  j["der_size"] = file.body_size;
  j["envelopes"] = file.envelopes;
  j["signature"] = file.first.empty() ? Json() : LevelJson(file.first.front());
  j["truncated"] = Text(file.truncated);
  // An indent of -1 gives compact one-line JSON. The replace handler substitutes invalid UTF-8
  // taken from the file instead of throwing during dump.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace tolvex::verify
