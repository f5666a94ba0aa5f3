/*
 * Scans a trusted-root directory the way the trust store loads it. ListTrustDir reads the
 * directory once through a descriptor, marks entries that are themselves directories and sorts by
 * name. ScanTrustDir then reads each exact ".crt" (and, on request, every other non-directory)
 * through ReadTrustFile's bounded regular-file read, and Classify turns the content into a status
 * and a certificate. SummarizeTrustDir reduces a scan to a count of loaded roots and the first
 * skipped entry that looks like a certificate. An optional opener replaces open(2) for both the
 * directory and its entries.
 */
#include "cert/trust_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/file.h"
#include "base/pem.h"

namespace tolvex::cert {
namespace {

// kUnreadable, and any value outside the listed enumerators, both end at kUnreadable.
EntryStatus EntryStatusOf(ReadFailure::Kind kind) {
  switch (kind) {
    case ReadFailure::Kind::kTooLarge:
      return EntryStatus::kTooLarge;
    case ReadFailure::Kind::kNotRegular:
      return EntryStatus::kNotRegular;
    case ReadFailure::Kind::kUnreadable:
      break;
  }
  return EntryStatus::kUnreadable;
}

// Lower-case extension of name, from its last dot; empty when none.
std::string LowerExtension(const std::string& name) {
  // Only the last dot counts: "x.crt.bak" gives ".bak" and "A.CRT" gives ".crt", the dot included.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot);
  for (char& c : ext) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return ext;
}

// A name that someone meant as a certificate file, whatever its form.
bool LooksLikeCertificateName(const std::string& name) {
  const std::string ext = LowerExtension(name);
  // The extension is lowered first, unlike in HasCrtExtension, so "A.CRT" counts as
  // certificate-like here even though the store does not load it.
  return ext == ".crt" || ext == ".pem" || ext == ".cer" || ext == ".der";
}

// Fills entry from the file's content as the store reads it: the first PEM
// block, or, to say why it is skipped, the whole content as DER.
void Classify(ByteView data, bool is_crt, TrustDirEntry* entry) {
  // readCertificatePem's two steps, so that the block is decoded once.
  std::optional<Bytes> block = DecodeFirstPemBlock(std::string_view(
      reinterpret_cast<const char*>(data.data()), data.size()));
  // Once any PEM block exists, the bare-DER attempt is skipped. A file whose first block fails to
  // parse is therefore not retried as DER.
  if (block) {
    StatusOr<CertPtr> cert = parseCertificate(*block);
    if (cert.ok()) {
      entry->cert = std::move(cert).value();
      // A non-.crt file only gains cert; ScanTrustDir already set its status to kNotCrt, and that
      // status stays.
      if (is_crt) entry->status = EntryStatus::kLoaded;
    } else if (is_crt) {
      entry->status = EntryStatus::kNotCertificate;
      entry->detail = cert.status().message();
    }
    return;
  }
  // With no PEM block, the whole content is tried as DER only to show what the file holds. A .crt
  // still gets kNoPem. An empty file ends as kNoPem with no cert and der false.
  StatusOr<CertPtr> der = parseCertificate(data);
  if (der.ok()) {
    entry->cert = std::move(der).value();
    entry->der = true;
  }
  if (is_crt) entry->status = EntryStatus::kNoPem;
}

}  // namespace

const char* EntryStatusText(EntryStatus status) {
  switch (status) {
    case EntryStatus::kLoaded:
      return "loaded";
    case EntryStatus::kNotCrt:
      return "not a .crt file";
    case EntryStatus::kDirectory:
      return "a directory";
    case EntryStatus::kNoPem:
      return "no PEM block";
    case EntryStatus::kNotCertificate:
      return "not a certificate";
    case EntryStatus::kUnreadable:
      return "unreadable";
    case EntryStatus::kTooLarge:
      return "too large";
    case EntryStatus::kNotRegular:
      return "not a regular file";
  }
  return "unknown";
}

// Trailing slashes are stripped except a lone "/", and the text through the last remaining slash
// is kept. Examples: "/x/certs/" gives "/x/tsa/", a bare "certs" gives "tsa/", and "/" gives
// "/tsa/".
std::string TsaDirBeside(const std::string& trust_dir) {
  std::string dir = trust_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos) return "tsa/";
  return dir.substr(0, slash + 1) + "tsa/";
}

// The comparison is case-sensitive, from the last dot to the end. "x.crt.bak" and "A.CRT" fail,
// while a name that is just ".crt" passes.
bool HasCrtExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos &&
         name.compare(dot, std::string::npos, ".crt") == 0;
}

StatusOr<Bytes> ReadTrustFile(const std::string& path,
                              const std::function<int(int flags)>& open,
                              ReadFailure* failure) {
  return ReadFileBounded(
      path, kMaxTrustFileSize,
      {.regular_only = true, .open = open, .failure = failure});
}

TrustDirScan ListTrustDir(const std::string& dir, const TrustDirOpener& open) {
  TrustDirScan scan;
  scan.dir = dir;
  // An opener is asked for the empty name, meaning the directory itself. Without one, open(2) is
  // called on dir.
  Fd fd(open ? open("", O_RDONLY | O_DIRECTORY)
             : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // fdopendir takes over the descriptor only on success. Until the release below, fd still owns it
  // and closes it on the failure path.
  DIR* stream = fd.valid() ? ::fdopendir(fd.get()) : nullptr;
  if (stream == nullptr) {
    scan.error = SystemError(errno);
    return scan;
  }
  (void)fd.release();  // the stream owns it now
  for (;;) {
    // readdir returns null both at the end and on error. Zeroing errno before each call lets the
    // check after the loop tell the two apart.
    errno = 0;
    const dirent* d = ::readdir(stream);
    if (d == nullptr) break;
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    TrustDirEntry entry;
    entry.name = name;
    // One slash between, so that the path reads well in messages; the
    // file system reads a doubled one the same way.
    entry.path = dir + (dir.ends_with('/') ? "" : "/") + name;
    // The entry itself, not a link's target: a link to a directory is
    // read (and refused) like any other link.
    bool directory = d->d_type == DT_DIR;
    // Some file systems report no type. In that case fstatat, relative to the stream's descriptor
    // and without following links, decides, and a failed stat counts as not a directory.
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      directory = ::fstatat(::dirfd(stream), d->d_name, &st,
                            AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
    }
    if (directory) entry.status = EntryStatus::kDirectory;
    scan.entries.push_back(std::move(entry));
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(stream);
  if (err != 0) {
    scan.error = SystemError(err);
    // An error partway through discards the partial listing, so listed stays false and entries
    // stays empty.
    scan.entries.clear();
    return scan;
  }
  scan.listed = true;
  // std::string compares through char_traits<char>, which orders as unsigned char, so entries end
  // up in byte order: "A.CRT" sorts before "b.pem".
  std::sort(scan.entries.begin(), scan.entries.end(),
            [](const TrustDirEntry& a, const TrustDirEntry& b) {
              return a.name < b.name;
            });
  return scan;
}

TrustDirScan ScanTrustDir(const std::string& dir,
                          const TrustDirOptions& options) {
  TrustDirScan scan = ListTrustDir(dir, options.open);
  for (TrustDirEntry& entry : scan.entries) {
    // Directories keep kDirectory and are never opened.
    if (entry.status == EntryStatus::kDirectory) continue;
    const bool is_crt = HasCrtExtension(entry.name);
    // A .crt starts as kUnreadable, and the read or Classify replaces that status.
    entry.status = is_crt ? EntryStatus::kUnreadable : EntryStatus::kNotCrt;
    if (!is_crt && !options.inspect_skipped) continue;
    // The caller's opener is asked by bare name, while the default opens the full path. In both
    // cases ReadFileBounded supplies the flags.
    auto open_entry = [&](int flags) {
      return options.open ? options.open(entry.name, flags)
                          : ::open(entry.path.c_str(), flags | O_CLOEXEC);
    };
    ReadFailure failure;
    StatusOr<Bytes> data = ReadTrustFile(entry.path, open_entry, &failure);
    if (!data.ok()) {
      // A failed read of a non-.crt name leaves it as kNotCrt with no detail. Only a .crt records
      // the failure, and only kUnreadable keeps the system's reason.
      if (is_crt) {
        entry.status = EntryStatusOf(failure.kind);
        if (entry.status == EntryStatus::kUnreadable) {
          entry.detail = failure.reason;
        }
      }
      continue;
    }
    Classify(*data, is_crt, &entry);
  }
  return scan;
}

TrustStoreSummary SummarizeTrustDir(const TrustDirScan& scan) {
  TrustStoreSummary summary;
  summary.dir = scan.dir;
  summary.listed = scan.listed;
  summary.error = scan.error;
  for (const TrustDirEntry& entry : scan.entries) {
    if (entry.status == EntryStatus::kLoaded) {
      ++summary.loaded;
      continue;
    }
    // Once the first candidate is found, later entries only add to loaded. Directories never count
    // as skipped.
    if (summary.first_skipped || entry.status == EntryStatus::kDirectory) {
      continue;
    }
    // A non-.crt qualifies only when its lowered extension belongs to a certificate, while every
    // .crt that failed to load qualifies. Because the scan's entries are sorted, the first
    // qualifying name in byte order wins.
    if (entry.status != EntryStatus::kNotCrt ||
        LooksLikeCertificateName(entry.name)) {
      summary.first_skipped = entry;
    }
  }
  return summary;
}

}  // namespace tolvex::cert
