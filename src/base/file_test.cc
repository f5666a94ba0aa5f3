/*
 * Tests the file helpers on real pipes, temporary files and /dev/zero rather than on mocks.
 * Descriptors are checked for closing through fcntl, and written files are read back as text.
 * ReadFileBounded is run from one table over regular files, a device, a missing path and a
 * directory, in both regular_only modes. For each failure the test checks the message together
 * with the kind and reason written to the ReadFailure.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testkit/testing.h"

namespace tolvex {
namespace {

using testkit::ReadText;
using testkit::TempDir;
using testkit::WriteText;

// ENOENT alone maps to kNotFound, while EACCES falls to kFailed; both messages show the C
// library's reason lowered at its first letter.
TEST(PathErrorTest, NamesTheStepAndTellsAMissingFileByItsCode) {
  Status missing = PathError("open", "/a.iso", ENOENT);
  EXPECT_EQ(missing.message(), "open /a.iso: no such file or directory");
  EXPECT_EQ(missing.code(), StatusCode::kNotFound);
  Status denied = PathError("open", "/a.iso", EACCES);
  EXPECT_EQ(denied.message(), "open /a.iso: permission denied");
  EXPECT_EQ(denied.code(), StatusCode::kFailed);
}

TEST(FdTest, OwnsOneDescriptorAtATime) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  Fd a(pipe_fds[0]);
  Fd b(pipe_fds[1]);
  Fd moved = std::move(a);
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(moved.get(), pipe_fds[0]);
  b = std::move(moved);  // b's descriptor is closed, a's taken over
  // fcntl F_GETFD gives -1 on a closed descriptor, so this shows that the move-assignment closed
  // b's own write end.
  EXPECT_EQ(::fcntl(pipe_fds[1], F_GETFD), -1);
  EXPECT_EQ(b.Close(), 0);
  EXPECT_FALSE(b.valid());
  // Close both closes and forgets the read end, so nothing is left for b's destructor to close.
  EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD), -1);
}

TEST(WriteAllTest, WritesAtTheOffsetOrWhereTheDescriptorStands) {
  TempDir dir;
  WriteText(dir / "f", "abcdef");
  Fd fd(::open((dir / "f").c_str(), O_WRONLY | O_CLOEXEC));
  // pwrite at offset 2 turns "cd" into "XY" and leaves the descriptor's position at 0. The next
  // write, with no offset, therefore lands on "a", giving "ZbXYef".
  ASSERT_EQ(WriteAll(fd.get(), AsBytes(std::string_view("XY")), 2), 0);
  ASSERT_EQ(WriteAll(fd.get(), AsBytes(std::string_view("Z"))), 0);
  EXPECT_EQ(ReadText(dir / "f"), "ZbXYef");
  Fd read_only(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  // write on a read-only descriptor fails with EBADF, and WriteAll returns that errno unchanged.
  EXPECT_EQ(WriteAll(read_only.get(), AsBytes(std::string_view("x"))), EBADF);
}

TEST(ReadFileBoundedTest, ReadsUpToTheLimitWhateverTheFileIs) {
  TempDir dir;
  WriteText(dir / "exact", std::string(16, 'x'));
  WriteText(dir / "over", std::string(17, 'x'));
  const struct Case {
    std::string path;
    bool regular_only;
    std::string message;  // empty: read
    ReadFailure::Kind kind;
    std::string reason;
    const char* why;
  } cases[] = {
      {dir / "exact", true, "", {}, "", "a regular file at the limit"},
      {dir / "exact", false, "", {}, "", "the same, any file"},
      {dir / "over", true, dir / "over" + ": larger than 16 bytes",
       ReadFailure::Kind::kTooLarge, "larger than 16 bytes", "one byte over"},
      {"/dev/zero", true, "/dev/zero: not a regular file",
       ReadFailure::Kind::kNotRegular, "not a regular file",
       "a device, never opened"},
      {"/dev/zero", false, "/dev/zero: larger than 16 bytes",
       ReadFailure::Kind::kTooLarge, "larger than 16 bytes",
       "endless, read as far as the limit"},
      {dir / "absent", true,
       "stat " + dir / "absent" + ": no such file or directory",
       ReadFailure::Kind::kUnreadable, "no such file or directory",
       "missing, looked at first"},
      {dir / "absent", false,
       "open " + dir / "absent" + ": no such file or directory",
       ReadFailure::Kind::kUnreadable, "no such file or directory", "missing"},
      {dir.path(), false, "read " + dir.path() + ": is a directory",
       ReadFailure::Kind::kUnreadable, "is a directory",
       "a directory opens, and fails at its first read"},
  };
  for (const Case& c : cases) {
    ReadFailure failure;
    // With a limit of 16, "exact" fits with no byte to spare and "over" is one byte beyond it.
    // /dev/zero read without regular_only is cut off at 17 bytes.
    StatusOr<Bytes> got = ReadFileBounded(
        c.path, 16, {.regular_only = c.regular_only, .failure = &failure});
    if (c.message.empty()) {
      ASSERT_TRUE(got.ok()) << c.why << ": " << got.status().message();
      EXPECT_EQ(got->size(), 16u) << c.why;
      continue;
    }
    // Only the failing cases reach this check, and only they fill failure, so its kind and reason
    // are checked only here.
    EXPECT_EQ(got.status().message(), c.message) << c.why;
    EXPECT_EQ(failure.kind, c.kind) << c.why;
    EXPECT_EQ(failure.reason, c.reason) << c.why;
  }
  // A non-empty too_large message replaces the whole default text, path included.
  StatusOr<Bytes> named = ReadFileBounded(dir / "over", 16, {.too_large = "x"});
  EXPECT_EQ(named.status().message(), "x");
}

TEST(ReadFileBoundedTest, ReadsThroughTheCallersOpener) {
  TempDir dir;
  WriteText(dir / "real", "content");
  int calls = 0;
  StatusOr<Bytes> got = ReadFileBounded(
      "shown name", 100, {.regular_only = true, .open = [&](int flags) {
                            ++calls;
                            return ::open((dir / "real").c_str(),
                                          flags | O_CLOEXEC);
                          }});
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(ToString(*got), "content");
  EXPECT_EQ(calls, 2);  // the look, then the open
  // ReadWholeFile passes no opener, so it opens the real path itself with no practical limit.
  StatusOr<Bytes> whole = ReadWholeFile(dir / "real");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(ToString(*whole), "content");
}

}  // namespace
}  // namespace tolvex
