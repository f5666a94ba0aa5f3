/*
 * Tests the SHA-256 entry points against fixed expected digests: the one-step Sha256, file hashing
 * across several 1 MiB reads and of an empty file, both output kinds of doSha256, and the order in
 * which doSha256 reports its errors.
 */
#include "sha256/do_sha256.h"

#include <gtest/gtest.h>

#include "sha256/sha256.h"
#include "sha256/testing.h"

namespace tolvex::sha256 {
namespace {

using testing::TempDir;
using testing::WriteBytes;

// The expected lowercase hex digests of the empty input and of "abc", used by every test here.
constexpr char kEmptyHex[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcHex[] =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256Test, KnownDigests) {
  StatusOr<Bytes> empty = Sha256({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(HexLower(*empty), kEmptyHex);
  StatusOr<Bytes> abc = Sha256(AsBytes("abc"));
  ASSERT_TRUE(abc.ok());
  EXPECT_EQ(HexLower(*abc), kAbcHex);
}

TEST(Sha256FileTest, HashesWholeContentAcrossReadBlocks) {
  TempDir dir;
  // Larger than one read block, not a multiple of it.
  Bytes data = testing::RandomBytes((3 << 20) + 7, 1);
  // 3 MiB + 7 bytes makes HashFile do three full 1 MiB reads, one of 7 bytes and a final empty
  // one, and the file digest must equal the in-memory one.
  WriteBytes(dir.File("f"), data);
  StatusOr<Bytes> file = Sha256File(dir.File("f"));
  StatusOr<Bytes> mem = Sha256(data);
  ASSERT_TRUE(file.ok() && mem.ok());
  EXPECT_EQ(*file, *mem);

  // An empty file ends at its first read, so it must give the empty input's digest.
  WriteBytes(dir.File("empty"), {});
  StatusOr<Bytes> empty = Sha256File(dir.File("empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(HexLower(*empty), kEmptyHex);
}

TEST(Sha256FileTest, Failures) {
  TempDir dir;
  StatusOr<Bytes> missing = Sha256File(dir.File("missing"));
  EXPECT_EQ(missing.status().message(), "failed to open file");
  // A directory opens but cannot be read.
  StatusOr<Bytes> directory = Sha256File(dir.path());
  EXPECT_EQ(directory.status().message(), "failed to sha256 file");
}

TEST(DoSha256Test, KindsAndInputs) {
  TempDir dir;
  WriteBytes(dir.File("abc"), AsBytes("abc"));
  const Bytes abc = ToBytes("abc");

  // The same three bytes, given as memory and as a file, must give the same hex digest; the raw
  // kind is checked through its hex form.
  StatusOr<Sha256Output> hex = doSha256(ByteView(abc), kHexDigest);
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(std::get<std::string>(*hex), kAbcHex);

  StatusOr<Sha256Output> file_hex = doSha256(dir.File("abc"), kHexDigest);
  ASSERT_TRUE(file_hex.ok());
  EXPECT_EQ(std::get<std::string>(*file_hex), kAbcHex);

  StatusOr<Sha256Output> raw = doSha256(dir.File("abc"), kRawDigest);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(HexLower(std::get<Bytes>(*raw)), kAbcHex);
}

TEST(DoSha256Test, Errors) {
  TempDir dir;
  WriteBytes(dir.File("abc"), AsBytes("abc"));
  const Bytes abc = ToBytes("abc");
  // Each case carries its expected message and why it fails. The last rows fix the order of
  // checks: input first, then opening, then reading, and the kind only after that.
  struct Case {
    Sha256Input input;
    int kind;
    const char* message;
    const char* why;
  } cases[] = {
      {ByteView(abc), 3, "failed to sha256 file", "unknown kind, bytes"},
      {dir.File("abc"), 3, "failed to sha256 file", "unknown kind, file"},
      {ByteView(abc), 0, "failed to sha256 file", "kind 0"},
      {std::monostate(), kRawDigest, "sha256 input error", "no input"},
      {std::monostate(), 3, "sha256 input error", "input checked first"},
      {dir.File("none"), 3, "failed to open file", "open checked before kind"},
      {dir.path(), kHexDigest, "failed to sha256 file", "directory"},
  };
  for (const Case& c : cases) {
    StatusOr<Sha256Output> out = doSha256(c.input, c.kind);
    EXPECT_FALSE(out.ok()) << c.why;
    EXPECT_EQ(out.status().message(), c.message) << c.why;
  }
}

}  // namespace
}  // namespace tolvex::sha256
