/*
 * Tests ParseManifest and ListedPath with tables of cases. They cover sha256sum lines in text,
 * binary, CRLF, escaped and unterminated forms, each kind of rejected line with its exact message,
 * and listed names that are joined to the manifest's directory or refused. Every parsed entry's
 * digest is compared with the bytes that EmptySha256 builds from kHash, so the parser's hex
 * decoding is checked against a separate decoding.
 */
#include "verify/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::verify {
namespace {

const std::string kHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Decodes kHash two hexadecimal digits at a time with std::stoi in base 16, so 64 digits give the
// 32 octets every entry below must carry.
Bytes EmptySha256() {
  Bytes out;
  for (size_t i = 0; i < kHash.size(); i += 2) {
    out.push_back(
        static_cast<uint8_t>(std::stoi(kHash.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(ManifestTest, ReadsWhatSha256sumWrites) {
  std::string upper = kHash;
  // The last line uses upper-case digits, to show that either case yields the same 32 octets.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  Manifest m = ParseManifest(kHash + "  a.iso\n" +      // text
                             kHash + " *b c.iso\r\n" +  // binary, CRLF
                             "\n" +                     // empty line
                             "\\" + kHash + "  x\\\\y\\nz\\r\n" +  // escaped
                             upper + "  dir/d.iso");               // no last LF
  ASSERT_TRUE(m.errors.empty()) << m.errors.front().message;
  ASSERT_EQ(m.entries.size(), 4u);
  const struct {
    size_t line;
    bool binary;
    std::string name;
  } want[] = {{1, false, "a.iso"},
              {2, true, "b c.iso"},
              {4, false, "x\\y\nz\r"},
              {5, false, "dir/d.iso"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m.entries[i].line, want[i].line) << i;
    EXPECT_EQ(m.entries[i].binary, want[i].binary) << i;
    EXPECT_EQ(m.entries[i].name, want[i].name) << i;
    EXPECT_EQ(m.entries[i].sha256, EmptySha256()) << i;
  }
}

TEST(ManifestTest, EachBadLineHasItsReason) {
  const std::string not_a_line =
      "not a sha256sum line (HASH, two spaces or a space and *, NAME)";
  // The 32-digit and 65-digit hashes get a message that names their length. A single space, a tab,
  // no name separator at all, a comment line and a non-hex first digit all share the generic
  // not_a_line message.
  const struct {
    std::string line;
    std::string message;
  } cases[] = {
      {"SHA256 (a.iso) = " + kHash,
       "a BSD-style line (sha256sum --tag); write the list without --tag"},
      {"d41d8cd98f00b204e9800998ecf8427e  a.iso",
       "the hash has 32 hexadecimal digits, not the 64 of a SHA-256"},
      {kHash + "0  a.iso",
       "the hash has 65 hexadecimal digits, not the 64 of a SHA-256"},
      {kHash + " a.iso", not_a_line},
      {kHash + "\ta.iso", not_a_line},
      {kHash + "  ", "the name is empty"},
      {kHash, not_a_line},
      {"# a comment", not_a_line},
      {"z" + kHash.substr(1) + "  a.iso", not_a_line},
      {"\\" + kHash + "  a\\tb",
       "the name has an escape other than \\\\, \\n and \\r"},
      {"\\" + kHash + "  a\\",
       "the name has an escape other than \\\\, \\n and \\r"},
  };
  for (const auto& c : cases) {
    Manifest m = ParseManifest(kHash + "  ok.iso\n" + c.line + "\n");
    EXPECT_EQ(m.entries.size(), 1u) << c.line;
    ASSERT_EQ(m.errors.size(), 1u) << c.line;
    EXPECT_EQ(m.errors[0].line, 2u) << c.line;
    EXPECT_EQ(m.errors[0].message, c.message) << c.line;
  }
}

TEST(ManifestTest, ListedNamesStayBelowTheManifestsDirectory) {
  // An empty expected path marks a refused case, and its reason must match the status message
  // exactly. "./a.iso" and "a..b.iso" pass, since only a whole ".." component is refused.
  const struct {
    std::string manifest, name;
    std::string path;  // empty: refused
    std::string reason;
  } cases[] = {
      {"SUMS", "a.iso", "a.iso", ""},
      {"rel/SUMS", "sub/a.iso", "rel/sub/a.iso", ""},
      {"/srv/r/SUMS", "./a.iso", "/srv/r/./a.iso", ""},
      {"/SUMS", "a.iso", "/a.iso", ""},
      {"SUMS", "a..b.iso", "a..b.iso", ""},
      {"SUMS", "/etc/passwd", "", "absolute names are not followed"},
      {"SUMS", "../a.iso", "", ".. is not followed"},
      {"SUMS", "sub/../../a.iso", "", ".. is not followed"},
      {"SUMS", "sub/..", "", ".. is not followed"},
      {"SUMS", std::string("a\0b", 3), "",
       "a name with a NUL byte names no file"},
  };
  for (const auto& c : cases) {
    StatusOr<std::string> path = ListedPath(c.manifest, c.name);
    if (c.path.empty()) {
      ASSERT_FALSE(path.ok()) << c.name;
      EXPECT_EQ(path.status().message(), c.reason);
    } else {
      ASSERT_TRUE(path.ok()) << c.name;
      EXPECT_EQ(*path, c.path);
    }
  }
}

}  // namespace
}  // namespace tolvex::verify
