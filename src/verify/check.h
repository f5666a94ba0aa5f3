#ifndef TOLVEX_VERIFY_CHECK_H_
#define TOLVEX_VERIFY_CHECK_H_

#include <string>

#include "base/bytes.h"
#include "verify/manifest.h"
#include "verify/verdict.h"

// The checks behind the verdicts. Each prints nothing but the progress line
// of a long digest on a terminal; the caller prints the verdict. One thread
// at a time.
namespace tolvex::verify {

// Where a file's signature comes from.
struct SignaturePath {
  std::string path;
  // FILE_sign beside the file: read only when it is a regular file, so
  // that a FIFO left there never blocks. A signature named on the command
  // line is read whatever it is (a pipe such as <(...) included), up to
  // 64 MiB.
  bool beside = true;
};

// Verifies file against its signature as tolvex-iso-sign's verification
// run does (same digests, same check, the trusted store): the signature is
// read and decoded first, so that a missing or malformed one fails before
// the file is opened; then the whole-file digest (below 4 MiB) or the
// chunk digest is computed and checked. A good signature is then held
// against its time (CheckSignatureTime, time_stamp.h), require_timestamp
// asking for a token.
Verdict CheckSignedFile(const std::string& file, const SignaturePath& sig,
                        bool require_timestamp = false);

// The manifest read whole (it must be below kMaxManifestSize) and verified
// like CheckSignedFile against its whole-file digest. On a good verdict
// *content holds the very octets that were verified, for the caller to
// parse.
Verdict CheckManifest(const std::string& manifest, const SignaturePath& sig,
                      Bytes* content, bool require_timestamp = false);

// A listed file: the SHA-256 of the whole file against the listed one.
// Missing with ignore_missing gives kSkipped.
Verdict CheckListed(const std::string& manifest, const ManifestEntry& entry,
                    bool ignore_missing);

// The verdict for a line of the manifest that does not parse.
Verdict ManifestLineVerdict(const std::string& manifest,
                            const ManifestLineError& error);

}  // namespace tolvex::verify

#endif  // TOLVEX_VERIFY_CHECK_H_
