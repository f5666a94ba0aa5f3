#ifndef TOLVEX_CERT_TRUST_DIR_H_
#define TOLVEX_CERT_TRUST_DIR_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"
#include "base/status.h"
#include "cert/cert.h"

namespace tolvex::cert {

// A certificate file of the trusted directory is read only when it is a
// regular file (after symbolic links) of at most this many bytes.
inline constexpr size_t kMaxTrustFileSize = 1048576;

// What the trusted directory's scan made of one entry.
enum class EntryStatus {
  kLoaded,          // a ".crt" whose first PEM block is a certificate
  kNotCrt,          // the name does not end in exactly ".crt"
  kDirectory,       // the entry itself is a directory
  kNoPem,           // no PEM block in the file
  kNotCertificate,  // the first PEM block is not a certificate we accept
  kUnreadable,      // the file cannot be opened or read (or a dangling link)
  kTooLarge,        // over kMaxTrustFileSize
  kNotRegular,      // a FIFO, device, socket or directory behind a link
};

// A fixed lower-case phrase for status, as in "not a .crt file".
const char* EntryStatusText(EntryStatus status);

struct TrustDirEntry {
  std::string name;  // the entry's name inside the directory
  std::string path;  // the directory, a slash unless it ends in one, the name
  EntryStatus status = EntryStatus::kNotCrt;
  // kUnreadable: the system's reason; kNotCertificate: the parser's message.
  std::string detail;
  // kLoaded: the certificate. Otherwise, when the scan inspected the file:
  // the certificate it holds in its first PEM block or as bare DER, if any.
  CertPtr cert;
  // The file holds a DER certificate without PEM armour.
  bool der = false;
};

struct TrustDirScan {
  std::string dir;
  // False when dir cannot be listed; error then says why: the system's
  // reason ("no such file or directory", code kNotFound).
  bool listed = false;
  Status error;
  std::vector<TrustDirEntry> entries;  // names in ascending byte order
};

// Opens the entry name of the scanned directory ("" for the directory
// itself) with the flags of open(2): a descriptor, or -1 with errno set.
using TrustDirOpener = std::function<int(const std::string& name, int flags)>;

struct TrustDirOptions {
  // Also read (with the same bounds) the files that the store skips, so that
  // their certificate or DER form can be shown.
  bool inspect_skipped = false;
  // How the directory and its entries are opened; empty: open(2) on dir and
  // on the entries' paths.
  TrustDirOpener open;
};

// Lists dir and classifies every entry as the trust store loads it: names in
// byte order, exactly ".crt", directories skipped, symbolic links followed,
// the first PEM block taken; a file is opened without blocking and read only
// when it is a regular file of at most kMaxTrustFileSize bytes. Prints
// nothing and never blocks on a FIFO or device.
TrustDirScan ScanTrustDir(const std::string& dir,
                          const TrustDirOptions& options = {});

// Lists dir as ScanTrustDir does but reads no file: every entry has the
// status kDirectory when it is itself a directory and kNotCrt otherwise,
// whatever its name.
TrustDirScan ListTrustDir(const std::string& dir,
                          const TrustDirOpener& open = {});

// The content of the file at path as the store reads it: a regular file of
// at most kMaxTrustFileSize bytes, opened without blocking
// (ReadFileBounded of base/file.h with regular_only). open, when given,
// opens it instead of open(2); failure (optional) is told why a read failed.
// The error reads "stat PATH: reason", "open PATH: reason", "read PATH:
// reason", "PATH: not a regular file" or "PATH: larger than N bytes".
StatusOr<Bytes> ReadTrustFile(const std::string& path,
                              const std::function<int(int flags)>& open = {},
                              ReadFailure* failure = nullptr);

// Whether name ends in exactly ".crt" (its extension, from the last dot).
bool HasCrtExtension(const std::string& name);

// The directory of the trusted time-stamp roots beside the trusted directory
// trust_dir: "tsa/" in trust_dir's parent, e.g. ".../tolvex/tsa/" beside
// ".../tolvex/certs/". Only the text is worked on.
std::string TsaDirBeside(const std::string& trust_dir);

// What the store load found: kept beside the trust store for the message
// about an untrusted signer.
struct TrustStoreSummary {
  std::string dir;
  bool listed = false;
  Status error;  // why dir could not be listed, as in TrustDirScan
  size_t loaded = 0;
  // The first entry that looks like a trusted root but is skipped: a name
  // with a certificate's extension in another form (".pem", ".cer", ".der",
  // ".CRT", ...), or a ".crt" that does not load.
  std::optional<TrustDirEntry> first_skipped;
};

// The summary of a scan.
TrustStoreSummary SummarizeTrustDir(const TrustDirScan& scan);

}  // namespace tolvex::cert

#endif  // TOLVEX_CERT_TRUST_DIR_H_
