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

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Status Refuse(EntryStatus why, EntryStatus* status, Status error) {
  if (status != nullptr) *status = why;
  return error;
}

// Lower-case extension of name, from its last dot; empty when none.
std::string LowerExtension(const std::string& name) {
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
  return ext == ".crt" || ext == ".pem" || ext == ".cer" || ext == ".der";
}

// Fills entry from the file's content as the store reads it: the first PEM
// block, or, to say why it is skipped, the whole content as DER.
void Classify(ByteView data, bool is_crt, TrustDirEntry* entry) {
  // readCertificatePem's two steps, so that the block is decoded once.
  std::optional<Bytes> block = DecodeFirstPemBlock(std::string_view(
      reinterpret_cast<const char*>(data.data()), data.size()));
  if (block) {
    StatusOr<CertPtr> cert = parseCertificate(*block);
    if (cert.ok()) {
      entry->cert = std::move(cert).value();
      if (is_crt) entry->status = EntryStatus::kLoaded;
    } else if (is_crt) {
      entry->status = EntryStatus::kNotCertificate;
      entry->detail = cert.status().message();
    }
    return;
  }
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

bool HasCrtExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos &&
         name.compare(dot, std::string::npos, ".crt") == 0;
}

StatusOr<Bytes> ReadBoundedFile(const std::string& path, size_t max_size,
                                EntryStatus* status) {
  return ReadBoundedFileWith(
      [&path](int flags) { return ::open(path.c_str(), flags | O_CLOEXEC); },
      path, max_size, status);
}

StatusOr<Bytes> ReadBoundedFileWith(const std::function<int(int flags)>& open,
                                    const std::string& path, size_t max_size,
                                    EntryStatus* status) {
  const std::string too_large =
      path + ": larger than " + std::to_string(max_size) + " bytes";
  const std::string not_regular = path + ": not a regular file";
  // A first look through the links keeps the open away from device nodes,
  // whose open alone may act (a tape rewinds, a modem line rings).
  struct stat st;
  int look = open(O_PATH);
  if (look < 0 || ::fstat(look, &st) != 0) {
    int err = errno;
    if (look >= 0) ::close(look);
    return Refuse(EntryStatus::kUnreadable, status,
                  PathError("stat", path, err));
  }
  ::close(look);
  if (!S_ISREG(st.st_mode)) {
    return Refuse(EntryStatus::kNotRegular, status, Error(not_regular));
  }
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    return Refuse(EntryStatus::kTooLarge, status, Error(too_large));
  }
  // The entry may have been replaced since; what counts is what was opened.
  int fd;
  do {
    fd = open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return Refuse(EntryStatus::kUnreadable, status,
                  PathError("open", path, errno));
  }
  FdCloser closer{fd};
  if (::fstat(fd, &st) != 0) {
    return Refuse(EntryStatus::kUnreadable, status,
                  PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return Refuse(EntryStatus::kNotRegular, status, Error(not_regular));
  }
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    return Refuse(EntryStatus::kTooLarge, status, Error(too_large));
  }
  // One byte more than allowed tells a file that grew past the bound.
  Bytes data(static_cast<size_t>(st.st_size) + 1);
  size_t total = 0;
  while (total <= max_size) {
    if (total == data.size()) data.resize(std::min(max_size + 1, total * 2));
    ssize_t got = ::read(fd, data.data() + total, data.size() - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return Refuse(EntryStatus::kUnreadable, status,
                    PathError("read", path, errno));
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  if (total > max_size) {
    return Refuse(EntryStatus::kTooLarge, status, Error(too_large));
  }
  data.resize(total);
  return data;
}

TrustDirScan ListTrustDir(const std::string& dir, const TrustDirOpener& open) {
  TrustDirScan scan;
  scan.dir = dir;
  int fd = open ? open("", O_RDONLY | O_DIRECTORY)
                : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = fd < 0 ? nullptr : ::fdopendir(fd);
  if (stream == nullptr) {
    scan.error = SystemReason(errno);
    if (fd >= 0) ::close(fd);
    return scan;
  }
  for (;;) {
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
    if (d->d_type == DT_UNKNOWN) {
      struct stat st;
      directory = ::fstatat(::dirfd(stream), d->d_name, &st,
                            AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
    }
    if (directory) entry.status = EntryStatus::kDirectory;
    scan.entries.push_back(std::move(entry));
  }
  const int err = errno;
  ::closedir(stream);
  if (err != 0) {
    scan.error = SystemReason(err);
    scan.entries.clear();
    return scan;
  }
  scan.listed = true;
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
    if (entry.status == EntryStatus::kDirectory) continue;
    const bool is_crt = HasCrtExtension(entry.name);
    entry.status = is_crt ? EntryStatus::kUnreadable : EntryStatus::kNotCrt;
    if (!is_crt && !options.inspect_skipped) continue;
    EntryStatus why = EntryStatus::kUnreadable;
    auto open_entry = [&](int flags) {
      return options.open ? options.open(entry.name, flags)
                          : ::open(entry.path.c_str(), flags | O_CLOEXEC);
    };
    StatusOr<Bytes> data =
        ReadBoundedFileWith(open_entry, entry.path, kMaxTrustFileSize, &why);
    if (!data.ok()) {
      if (is_crt) {
        entry.status = why;
        if (why == EntryStatus::kUnreadable) {
          const std::string& m = data.status().message();
          size_t colon = m.rfind(": ");
          entry.detail = colon == std::string::npos ? m : m.substr(colon + 2);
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
    if (summary.first_skipped || entry.status == EntryStatus::kDirectory) {
      continue;
    }
    if (entry.status != EntryStatus::kNotCrt ||
        LooksLikeCertificateName(entry.name)) {
      summary.first_skipped = entry;
    }
  }
  return summary;
}

}  // namespace tolvex::cert
