#ifndef TOLVEX_TESTKIT_TESTING_H_
#define TOLVEX_TESTKIT_TESTING_H_

// Helpers for the unit tests of every unit (test code only): a temporary
// directory, whole-file writes and reads, and a capture of what is written
// to a file descriptor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/file.h"

namespace tolvex::testkit {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes away. A failed mkdtemp fails the test.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base && *base ? base : "/tmp") + "/tolvex-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return File(name); }

 private:
  std::string path_;
};

// Replaces the file at path with data; a failed write fails the test.
inline void WriteBytes(const std::string& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()),
            static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline void WriteText(const std::string& path, const std::string& text) {
  WriteBytes(path, AsBytes(text));
}

// The whole file as text, or "<unreadable>".
inline std::string ReadText(const std::string& path) {
  StatusOr<Bytes> b = ReadWholeFile(path);
  return b.ok() ? ToString(*b) : std::string("<unreadable>");
}

// The lines of text, without their line breaks; a last line without one
// counts too.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  return lines;
}

// Redirects file descriptor fd to a temporary file while it lives; Text()
// ends the capture and gives what was written.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    path_ = dir_.File("captured");
    int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(fd_);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~FdCapture() { Restore(); }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  std::string Text() {
    Restore();
    return ReadText(path_);
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fd_;
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace tolvex::testkit

#endif  // TOLVEX_TESTKIT_TESTING_H_
