#include "server/audit_log.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/bytes.h"
#include "base/json_string.h"
#include "server/audit_files.h"

namespace tolvex::server {
namespace {

std::string HashHex(std::string_view line) {
  uint8_t h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(line.data()), line.size(), h);
  return HexLower(ByteView(h, sizeof h));
}

// Writes all of data at the end of the log open at fd.
Status WriteLines(int fd, std::string_view data, const std::string& path) {
  int err = WriteAll(fd, AsBytes(data));
  if (err != 0) return Error("audit " + path + ": write: " + SystemReason(err));
  return OkStatus();
}

void SyncDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  Fd fd(::open(dir.empty() ? "." : dir.c_str(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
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

// Calls line(text, complete) for each line of the file at path, without its
// line break, in order, until it returns false; complete is false for a last
// line that has none. Reads in blocks, so that a file of any size costs one
// line's memory. Fails with the open or read error.
Status ForEachLine(const std::string& path,
                   const std::function<bool(std::string_view, bool)>& line) {
  StatusOr<File> file = File::Open(path);
  if (!file.ok()) return file.status();
  std::vector<uint8_t> block(64 << 10);
  std::string pending;
  while (true) {
    StatusOr<size_t> got = file->Read(block.data(), block.size());
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    pending.append(reinterpret_cast<const char*>(block.data()), *got);
    size_t start = 0;
    for (size_t eol; (eol = pending.find('\n', start)) != std::string::npos;
         start = eol + 1) {
      if (!line(std::string_view(pending).substr(start, eol - start), true)) {
        return OkStatus();
      }
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) line(pending, false);
  return OkStatus();
}

// A name for the full file that no file has: PATH.STAMP, or PATH.STAMP.N.
// Fails with "audit PATH: rename: reason" when a name cannot be looked up.
StatusOr<std::string> RotatedName(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string name = path + "." + stamp;
  for (int i = 1;; ++i) {
    // The writer thread calls this: the throwing overload would end the
    // process on a name too long or a directory that cannot be searched.
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) {
      if (!ec) return name;
      return Error("audit " + path + ": rename: " + SystemReason(ec.value()));
    }
    name = path + "." + stamp + "." + std::to_string(i);
  }
}

}  // namespace

void AppendAuditString(std::string* out, std::string_view value,
                       size_t max_bytes) {
  AppendJsonString(out, value.substr(0, max_bytes), JsonEscapes::kServer);
  if (value.size() > max_bytes) {
    // The mark of a cut value stands inside its quotes.
    out->pop_back();
    out->append("...\"");
  }
}

StatusOr<std::unique_ptr<AuditLog>> AuditLog::Open(
    const std::string& path, uint64_t max_bytes, AuditCheckpoints checkpoints) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (!fd.valid()) {
    return Error("audit " + path + ": open: " + SystemReason(errno));
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error("audit " + path + ": not a regular file");
  }
  // Reading the tail needs a readable descriptor.
  Fd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  bool torn = false;
  std::string prev =
      reader.valid()
          ? LastLineHash(reader.get(), static_cast<uint64_t>(st.st_size), &torn)
          : std::string(kChainStart);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (torn) {
    // A line cut short by a crash stays as it is (the check reports it);
    // the next line starts on a line of its own.
    Status s = WriteLines(fd.get(), "\n", path);
    if (!s.ok()) return s;
    ++size;
  }
  auto tree = std::make_unique<AuditTree>(std::move(checkpoints));
  StatusOr<std::vector<std::string>> files = AuditLogFiles(path);
  StatusOr<bool> known =
      files.ok() ? tree->Recover(*files) : StatusOr<bool>(files.status());
  if (!known.ok()) {
    return Error("audit " + path + ": " + known.status().message());
  }
  std::unique_ptr<AuditLog> log(new AuditLog(path, max_bytes, std::move(fd),
                                             size, prev, std::move(tree)));
  if (!*known && log->tree_->signing()) {
    // Lines written before lines were counted, whose start is gone: the
    // tree starts anew here, with a signed head of its own.
    std::string buf;
    std::vector<std::string> notes;
    Status st = log->AppendHead(&buf, &notes);
    if (st.ok()) st = WriteLines(log->fd_.get(), buf, path);
    if (!st.ok()) return st;
    log->size_ += buf.size();
  }
  log->writer_ = std::thread([p = log.get()] { p->WriterLoop(); });
  return log;
}

AuditLog::AuditLog(std::string path, uint64_t max_bytes, Fd fd, uint64_t size,
                   std::string prev, std::unique_ptr<AuditTree> tree)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      fd_(std::move(fd)),
      size_(size),
      prev_(std::move(prev)),
      tree_(std::move(tree)) {}

Status AuditLog::AppendHead(std::string* buf, std::vector<std::string>* notes) {
  std::string note;
  StatusOr<std::string> fields = tree_->HeadFields(&note);
  if (!fields.ok()) {
    return Error("audit " + path_ + ": " + fields.status().message());
  }
  std::string line = tree_->Line(*fields, prev_, true);
  prev_ = HashHex(line);
  *buf += line;
  buf->push_back('\n');
  if (!note.empty()) notes->push_back(std::move(note));
  return OkStatus();
}

AuditLog::~AuditLog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  writer_.join();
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
  if (::fsync(fd_.get()) != 0) {
    return Error("audit " + path_ + ": fsync: " + SystemReason(errno));
  }
  StatusOr<std::string> rotated = RotatedName(path_);
  if (!rotated.ok()) return rotated.status();
  if (::rename(path_.c_str(), rotated->c_str()) != 0) {
    return Error("audit " + path_ + ": rename: " + SystemReason(errno));
  }
  Fd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (!fd.valid()) {
    return Error("audit " + path_ + ": open: " + SystemReason(errno));
  }
  fd_ = std::move(fd);
  size_ = 0;
  SyncDirectory(path_);
  return OkStatus();
}

void AuditLog::WriterLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    auto ready = [&] { return stop_ || !pending_.empty(); };
    // After a write failure no line is taken, and no checkpoint is tried.
    const bool timed = failure_.ok() && tree_->Pending();
    if (timed) {
      work_cv_.wait_until(lock, tree_->deadline(), ready);
    } else {
      work_cv_.wait(lock, ready);
    }
    // At the end, the lines since the last checkpoint get one.
    const bool closing = pending_.empty() && stop_;
    if (closing && !timed) return;
    if (!closing && pending_.empty() &&
        !(timed && tree_->Due(std::chrono::steady_clock::now()))) {
      continue;
    }
    std::deque<std::string> batch;
    batch.swap(pending_);
    uint64_t last = queued_ - (pending_.size());
    lock.unlock();

    // Lines of the batch are written together and synced once.
    Status st;
    std::string buf;
    std::vector<std::string> notes;
    for (std::string& fields : batch) {
      if (size_ > 0 &&
          size_ + buf.size() + tree_->LineSize(fields) + 1 > max_bytes_) {
        st = WriteLines(fd_.get(), buf, path_);
        size_ += buf.size();
        buf.clear();
        if (st.ok()) st = Rotate();
        // The new file begins with the head of the files before it.
        if (st.ok() && tree_->signing()) st = AppendHead(&buf, &notes);
        if (!st.ok()) break;
      }
      std::string line = tree_->Line(fields, prev_);
      prev_ = HashHex(line);
      buf += line;
      buf.push_back('\n');
      if (tree_->Due(std::chrono::steady_clock::now())) {
        st = AppendHead(&buf, &notes);
        if (!st.ok()) break;
      }
    }
    if (st.ok() && (closing || tree_->Due(std::chrono::steady_clock::now()))) {
      st = AppendHead(&buf, &notes);
    }
    if (st.ok()) st = WriteLines(fd_.get(), buf, path_);
    size_ += buf.size();
    if (st.ok() && ::fdatasync(fd_.get()) != 0) {
      st = Error("audit " + path_ + ": fdatasync: " + SystemReason(errno));
    }
    if (st.ok()) {
      for (const std::string& note : notes) tree_->Publish(note);
    }

    lock.lock();
    if (st.ok()) {
      synced_ = last;
    } else if (failure_.ok()) {
      failure_ = st;
    }
    done_cv_.notify_all();
    if (closing) return;
  }
}

AuditCheck VerifyAuditFiles(const std::vector<std::string>& paths) {
  AuditCheck r;
  std::string prev_hash;
  bool first = true;
  for (const std::string& path : paths) {
    uint64_t n = 0;
    // Checks one line; false ends the check with r.message set.
    auto check = [&](std::string_view line, bool complete) {
      ++n;
      ++r.lines;
      std::string where = path + ":" + std::to_string(n) + ": ";
      if (!complete) {
        r.message = where + "the last line is cut short (no line break)";
        return false;
      }
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("prev") || !j["prev"].is_string()) {
        r.message = where + "not an audit line (JSON object with \"prev\")";
        return false;
      }
      if (!first && j["prev"].get<std::string>() != prev_hash) {
        r.message =
            where + (n == 1 ? "broken link: the file does not continue the "
                              "one before it; a file is missing or out of "
                              "order"
                            : "broken link: \"prev\" is not the SHA-256 of "
                              "the line before it; that line was changed, or "
                              "lines between them were removed");
        return false;
      }
      first = false;
      prev_hash = HashHex(line);
      return true;
    };
    Status read = ForEachLine(path, check);
    if (!read.ok()) r.message = path + ": cannot be read";
    if (!r.message.empty()) {
      r.ok = false;
      return r;
    }
  }
  return r;
}

}  // namespace tolvex::server
