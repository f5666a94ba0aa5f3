#include "input/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "testkit/testing.h"

namespace tolvex::input {
namespace {

using tolvex::testkit::TempDir;
using tolvex::testkit::WriteText;

// Every kind of path that is no regular file or directory is refused at
// once, without opening it: a FIFO without a writer would block the open.
TEST(OpenInputTest, OnlyRegularFilesAndForVerifyingBlockDevices) {
  TempDir dir;
  WriteText(dir / "file", "abc");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("fifo", (dir / "link-to-fifo").c_str()), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir / "sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  StatusOr<InputFile> file = OpenFileToSign(dir / "file");
  ASSERT_TRUE(file.ok()) << file.status().message();
  EXPECT_EQ(file->size, 3);
  EXPECT_FALSE(file->block_device);
  EXPECT_EQ(::fcntl(file->file.fd(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_TRUE(OpenFileToVerify(dir / "file").ok());

  for (const std::string& path :
       {dir / "fifo", dir / "link-to-fifo", sock_path, std::string("/dev/zero"),
        std::string("/dev/null")}) {
    EXPECT_EQ(OpenFileToSign(path).status().message(),
              "open " + path + ": not a regular file");
    EXPECT_EQ(OpenFileToVerify(path).status().message(),
              "open " + path + ": not a regular file or block device");
  }
  EXPECT_EQ(OpenFileToSign(dir / "absent").status().message(),
            "open " + dir / "absent" + ": no such file or directory");
  ::close(sock);
}

// A directory opens but cannot be read: its digests fail as reading fails.
TEST(OpenInputTest, DirectoryFailsAtReading) {
  TempDir dir;
  const std::string sub = dir / "sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  StatusOr<InputFile> to_verify = OpenFileToVerify(sub);
  ASSERT_TRUE(to_verify.ok()) << to_verify.status().message();
  EXPECT_EQ(WholeDigestToVerify(*to_verify).status().message(),
            "failed to sha256 file");
  StatusOr<InputFile> to_sign = OpenFileToSign(sub);
  ASSERT_TRUE(to_sign.ok()) << to_sign.status().message();
  EXPECT_EQ(DigestUnchanged(*to_sign, {.whole = true}).status().message(),
            "read " + sub + ": is a directory");
}

// What a digest pass over the file meets halfway through its first read.
using Meddle = std::function<void(const std::string& path)>;

void Truncate(const std::string& path, off_t size) {
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}
void Append(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, std::string(n, 'z').data(), n), ssize_t(n));
  ::close(fd);
}
void Overwrite(const std::string& path) {
  // The same size, another byte.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "!", 1, 0), 1);
  ::close(fd);
}

constexpr int64_t kMiB = 1 << 20;

// A file that changes while it is hashed fails both runs' digests, whether
// it shrinks, grows or is rewritten in place; the chunk digest keeps its own
// error for a file with more chunks than its size allows.
TEST(DigestUnchangedTest, FileThatChangesWhileHashedFails) {
  struct Case {
    const char* what;
    int64_t size;
    Meddle meddle;
    bool grew_error;  // the chunk digest's own error instead
  } cases[] = {
      {"small, shrinks", 1000, [](auto& p) { Truncate(p, 10); }, false},
      {"small, grows", 1000, [](auto& p) { Append(p, 10); }, false},
      {"small, rewritten", 1000, Overwrite, false},
      {"large, shrinks", 5 * kMiB, [](auto& p) { Truncate(p, 2 * kMiB); },
       false},
      {"large, shrinks to zero", 5 * kMiB, [](auto& p) { Truncate(p, 0); },
       false},
      {"large, grows within its last chunk", 5 * kMiB + 10,
       [](auto& p) { Append(p, 100); }, false},
      {"large, grows by a chunk", 5 * kMiB, [](auto& p) { Append(p, 100); },
       true},
      {"large, rewritten", 5 * kMiB, Overwrite, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "a.iso";
    WriteText(path, std::string(static_cast<size_t>(c.size), 'a'));
    // An old modification time, so that a change within the clock's
    // granularity still shows.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);

    const bool large = c.size >= 4 * kMiB;
    for (bool verifying : {false, true}) {
      SCOPED_TRACE(verifying ? "verifying" : "signing");
      StatusOr<InputFile> input =
          verifying ? OpenFileToVerify(path) : OpenFileToSign(path);
      ASSERT_TRUE(input.ok()) << input.status().message();
      bool done = false;
      sha256::ProgressFn meddle = [&](int64_t) {
        if (!done) c.meddle(path);
        done = true;
      };
      Status status;
      if (verifying) {
        status = large ? ChunkDigestToVerify(*input, meddle).status()
                       : WholeDigestToVerify(*input, meddle).status();
      } else {
        status =
            DigestUnchanged(*input,
                            {.whole = true, .chunk = large, .progress = meddle})
                .status();
      }
      EXPECT_EQ(status.message(),
                "file " + path +
                    (c.grew_error ? " grew while it was hashed"
                                  : " changed while it was hashed"));
      // Back as it was for the other run.
      WriteText(path, std::string(static_cast<size_t>(c.size), 'a'));
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    }
  }
}

TEST(DigestUnchangedTest, UnchangedFileGivesItsDigests) {
  TempDir dir;
  const std::string path = dir / "a.iso";
  WriteText(path, std::string(5 * kMiB, 'a'));
  StatusOr<InputFile> input = OpenFileToSign(path);
  ASSERT_TRUE(input.ok());
  StatusOr<sha256::FileDigests> d =
      DigestUnchanged(*input, {.whole = true, .chunk = true});
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->bytes_read, 5 * kMiB);
  EXPECT_EQ(d->whole.size(), 32u);
  EXPECT_EQ(d->chunk.size(), 32u);
}

// The configuration and signature files are read up to their limits only,
// whatever they are.
TEST(ReadBoundedTest, ConfigurationAndSignatureFilesHaveLimits) {
  TempDir dir;
  struct Case {
    std::function<StatusOr<Bytes>(const std::string&)> read;
    size_t limit;
    std::string too_large;  // after the path
    std::string kind;
  } cases[] = {
      {ReadConfigFile, 64 << 10, " is larger than 64 KiB", "configuration"},
      {ReadSignatureFile, 64 << 20, " is larger than 64 MiB", "signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string at_limit = dir / "at";
    const std::string over = dir / "over";
    WriteText(at_limit, std::string(c.limit, 'x'));
    WriteText(over, std::string(c.limit + 1, 'x'));
    StatusOr<Bytes> ok = c.read(at_limit);
    ASSERT_TRUE(ok.ok()) << ok.status().message();
    EXPECT_EQ(ok->size(), c.limit);
    EXPECT_EQ(c.read(over).status().message(),
              c.kind + " file " + over + c.too_large);
    // Endless: read as far as the limit, then refused.
    EXPECT_EQ(c.read("/dev/zero").status().message(),
              c.kind + " file /dev/zero" + c.too_large);
    EXPECT_EQ(c.read(dir / "absent").status().message(),
              "open " + dir / "absent" + ": no such file or directory");
  }
}

}  // namespace
}  // namespace tolvex::input
