#ifndef TOLVEX_SHA256_TEST_SUPPORT_H_
#define TOLVEX_SHA256_TEST_SUPPORT_H_

// Helpers for this unit's tests only: a temporary directory, test files and
// a capture of what is written to file descriptor 1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/bytes.h"
#include "base/file.h"

namespace tolvex::sha256::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") +
                       "/tolvex-sha256-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// size reproducible pseudo-random bytes.
inline Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

inline void WriteBytes(const std::string& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Redirects file descriptor 1 to a temporary file while it lives; Text()
// gives what was written since.
class StdoutCapture {
 public:
  StdoutCapture() {
    path_ = dir_.File("stdout");
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutCapture() { Restore(); }
  std::string Text() {
    Restore();
    StatusOr<Bytes> b = ReadWholeFile(path_);
    return b.ok() ? ToString(*b) : std::string("<unreadable>");
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
  }
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace tolvex::sha256::testing

#endif  // TOLVEX_SHA256_TEST_SUPPORT_H_
