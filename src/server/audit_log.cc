#include "server/audit_log.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/file.h"

namespace tolvex::server {
namespace {

std::string HashHex(std::string_view line) {
  uint8_t h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(line.data()), line.size(), h);
  return HexLower(ByteView(h, sizeof h));
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) ||
      (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) {
    return 0;
  }
  return n;
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return Error("audit " + path + ": write: " + SystemReason(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

void SyncDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  int fd = ::open(dir.empty() ? "." : dir.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The hash of the last line of the file open at fd of size bytes, and
// whether the file ends without a line break (a line cut short).
std::string LastLineHash(int fd, uint64_t size, bool* torn) {
  *torn = false;
  if (size == 0) return std::string(kChainStart);
  // Lines are short; the last one lies within the final 64 KiB.
  uint64_t start = size > 65536 ? size - 65536 : 0;
  std::string tail(size - start, '\0');
  ssize_t n = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(start));
  if (n <= 0) return std::string(kChainStart);
  tail.resize(static_cast<size_t>(n));
  if (tail.back() != '\n') {
    *torn = true;
  } else {
    tail.pop_back();
  }
  size_t nl = tail.rfind('\n');
  return HashHex(nl == std::string::npos ? tail : tail.substr(nl + 1));
}

std::string RotatedName(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string name = path + "." + stamp;
  for (int i = 1; std::filesystem::exists(name); ++i) {
    name = path + "." + stamp + "." + std::to_string(i);
  }
  return name;
}

}  // namespace

void AppendAuditString(std::string* out, std::string_view value,
                       size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  size_t limit = std::min(value.size(), max_bytes);
  while (i < limit) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      size_t n = Utf8Length(value, i);
      if (n == 0 || i + n > limit) {
        out->append("\\ufffd");
        ++i;
      } else {
        out->append(value.substr(i, n));
        i += n;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0xF]);
    } else {
      out->push_back(static_cast<char>(c));
    }
    ++i;
  }
  if (value.size() > max_bytes) out->append("...");
  out->push_back('"');
}

StatusOr<std::unique_ptr<AuditLog>> AuditLog::Open(const std::string& path,
                                                   uint64_t max_bytes) {
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Error("audit " + path + ": open: " + SystemReason(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("audit " + path + ": not a regular file");
  }
  // Reading the tail needs a readable descriptor.
  int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool torn = false;
  std::string prev =
      rfd >= 0 ? LastLineHash(rfd, static_cast<uint64_t>(st.st_size), &torn)
               : std::string(kChainStart);
  if (rfd >= 0) ::close(rfd);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (torn) {
    // A line cut short by a crash stays as it is (the check reports it);
    // the next line starts on a line of its own.
    Status s = WriteAll(fd, "\n", path);
    if (!s.ok()) {
      ::close(fd);
      return s;
    }
    ++size;
  }
  return std::unique_ptr<AuditLog>(
      new AuditLog(path, max_bytes, fd, size, prev));
}

AuditLog::AuditLog(std::string path, uint64_t max_bytes, int fd, uint64_t size,
                   std::string prev)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      fd_(fd),
      size_(size),
      prev_(std::move(prev)) {
  writer_ = std::thread([this] { WriterLoop(); });
}

AuditLog::~AuditLog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  writer_.join();
  ::close(fd_);
}

Status AuditLog::Append(std::string fields) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!failure_.ok()) return failure_;
  pending_.push_back(std::move(fields));
  uint64_t mine = ++queued_;
  work_cv_.notify_one();
  done_cv_.wait(lock, [&] { return synced_ >= mine || !failure_.ok(); });
  if (synced_ >= mine) return OkStatus();
  return failure_;
}

Status AuditLog::Rotate() {
  if (::fsync(fd_) != 0) {
    return Error("audit " + path_ + ": fsync: " + SystemReason(errno));
  }
  std::string rotated = RotatedName(path_);
  if (::rename(path_.c_str(), rotated.c_str()) != 0) {
    return Error("audit " + path_ + ": rename: " + SystemReason(errno));
  }
  int fd =
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Error("audit " + path_ + ": open: " + SystemReason(errno));
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
  SyncDirectory(path_);
  return OkStatus();
}

void AuditLog::WriterLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    work_cv_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    if (pending_.empty() && stop_) return;
    std::deque<std::string> batch;
    batch.swap(pending_);
    uint64_t last = queued_ - (pending_.size());
    lock.unlock();

    // Lines of the batch are written together and synced once.
    Status st;
    std::string buf;
    for (std::string& fields : batch) {
      std::string line = "{" + fields + ",\"prev\":\"" + prev_ + "\"}";
      if (size_ > 0 && size_ + buf.size() + line.size() + 1 > max_bytes_) {
        st = WriteAll(fd_, buf, path_);
        size_ += buf.size();
        buf.clear();
        if (st.ok()) st = Rotate();
        if (!st.ok()) break;
      }
      prev_ = HashHex(line);
      buf += line;
      buf.push_back('\n');
    }
    if (st.ok()) st = WriteAll(fd_, buf, path_);
    size_ += buf.size();
    if (st.ok() && ::fdatasync(fd_) != 0) {
      st = Error("audit " + path_ + ": fdatasync: " + SystemReason(errno));
    }

    lock.lock();
    if (st.ok()) {
      synced_ = last;
    } else if (failure_.ok()) {
      failure_ = st;
    }
    done_cv_.notify_all();
  }
}

AuditCheck VerifyAuditFiles(const std::vector<std::string>& paths) {
  AuditCheck r;
  std::string prev_hash;
  bool first = true;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      r.ok = false;
      r.message = path + ": cannot be read";
      return r;
    }
    std::string line;
    uint64_t n = 0;
    while (std::getline(in, line)) {
      ++n;
      ++r.lines;
      std::string where = path + ":" + std::to_string(n) + ": ";
      if (in.eof()) {
        r.ok = false;
        r.message = where + "the last line is cut short (no line break)";
        return r;
      }
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("prev") || !j["prev"].is_string()) {
        r.ok = false;
        r.message = where + "not an audit line (JSON object with \"prev\")";
        return r;
      }
      std::string prev = j["prev"].get<std::string>();
      if (!first && prev != prev_hash) {
        r.ok = false;
        r.message = where +
                    "broken link: \"prev\" is not the SHA-256 of the line "
                    "before it; that line was changed, or lines between "
                    "them were removed";
        if (n == 1) {
          r.message = where +
                      "broken link: the file does not continue the one "
                      "before it; a file is missing or out of order";
        }
        return r;
      }
      first = false;
      prev_hash = HashHex(line);
    }
  }
  return r;
}

}  // namespace tolvex::server
