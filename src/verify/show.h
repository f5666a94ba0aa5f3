#ifndef TOLVEX_VERIFY_SHOW_H_
#define TOLVEX_VERIFY_SHOW_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "cert/cert_text.h"

// What a signature file holds, shown without verifying it: every level of
// nesting with its certificates, signer infos (the chunk signer marked) and
// signed digests, and where a malformed file broke. Offsets count from the
// start of the DER body (the first PEM block, decoded).
namespace tolvex::verify {

struct ShownCertificate {
  size_t index = 0;  // 1-based
  size_t offset = 0;
  std::optional<cert::CertText> text;  // nullopt: it does not parse
  std::string error;                   // why, then
};

// An unauthenticated attribute of a signer info and what the verification
// makes of it.
struct ShownAttribute {
  size_t offset = 0;
  std::string type;  // dotted
  // "chunk signer", "chunk signer (not decoded)", "nested signature",
  // "skipped (never tried as a nested signature)", "time-stamp token (not
  // checked)" or "other".
  std::string role;
  int nested_level = 0;  // the level a nested signature is shown as
};

struct ShownSigner {
  size_t index = 0;  // 1-based; 0 for a chunk signer
  size_t offset = 0;
  bool decoded = false;
  std::string issuer;  // IssuerAndSerialNumber, as text
  std::string serial;
  std::string digest_algorithm;
  std::string signature_algorithm;
  std::vector<std::string> message_digests;  // hex, one per attribute
  std::optional<std::string> signing_time;
  // Its time-stamp token checked against the time-stamp roots and its
  // signature value (TokenSummary, time_stamp.h); nullopt without one.
  std::optional<std::string> time_stamp;
  size_t signature_size = 0;
  std::vector<ShownAttribute> unauthenticated;  // the first signer info's
  std::vector<ShownSigner> chunk_signer;        // at most one: the checked
};

struct ShownLevel {
  int level = 1;
  size_t offset = 0;   // of the SignedData
  std::string origin;  // "envelope 1", "level 1, signer info 1, attribute 2"
  int64_t version = 0;
  std::optional<std::string> code_digest;  // hex
  std::string content_error;
  bool certificates_present = false;
  std::vector<ShownCertificate> certificates;
  bool signer_infos_present = false;
  std::vector<ShownSigner> signer_infos;
  // Which signer info the verification checks: "the chunk signer of signer
  // info 1" or "signer info 1"; empty when none can be.
  std::string checked;
  std::vector<ShownLevel> nested;
};

// Where a malformed file broke, with what.
struct ShownProblem {
  std::string where;  // "level 1, certificate 2"
  std::optional<size_t> offset;
  std::string message;
};

struct ShownFile {
  std::string path;
  size_t size = 0;
  size_t body_size = 0;
  size_t envelopes = 0;           // that decoded
  std::vector<ShownLevel> first;  // the verified envelope's SignedData
  std::vector<ShownProblem> problems;
  // Parts left out to keep the output bounded, if any.
  std::string truncated;
};

// Inspects content, the signature file at path. Never fails: a file that
// does not decode has problems. Bounded like a verification: nesting 32
// levels deep and 256 levels in all, 1024 certificates parsed, 1024 signer
// infos and 16384 attributes shown.
ShownFile InspectSignatureFile(const std::string& path, ByteView content);

// The file as text: the levels indented by depth, then one line for the
// outcome ("PATH: well-formed ..." or "PATH: malformed: WHERE (byte N):
// WHAT" for each problem). Ends in a line break.
std::string ShownText(const ShownFile& file);

// The file as one JSON object on one line, ending in a line break.
std::string ShownJson(const ShownFile& file);

}  // namespace tolvex::verify

#endif  // TOLVEX_VERIFY_SHOW_H_
