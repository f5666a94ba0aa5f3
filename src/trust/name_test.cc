/*
 * Table tests of the root-name rules, the control-character check and its warning, default names
 * and ".crt" stripping, and of MakeTrustPaths with and without a root directory.
 */
#include "trust/name.h"

#include <gtest/gtest.h>

#include <string>

#include "trust/paths.h"

namespace tolvex::trust {
namespace {

TEST(TrustNameTest, RootNameRules) {
  const struct {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {"release-root_2026.v2+ca@corp", ""},
      {"", "invalid name \"\": empty"},
      {"a/b", "invalid name \"a/b\": a name may not contain a slash"},
      {"../x", "invalid name \"../x\": a name may not contain a slash"},
      {".hidden", "invalid name \".hidden\": a name may not start with a dot"},
      {"-rf", "invalid name \"-rf\": a name may not start with a dash"},
      {"with space",
       "invalid name \"with space\": only letters, digits and . _ + - @ are "
       "allowed"},
      {"new\nline",
       "invalid name \"new\\nline\": a name may not hold a control "
       "character"},
      {"del\x7f",
       "invalid name \"del\\x7f\": a name may not hold a control "
       "character"},
      {"a\tb.crt",
       "invalid name \"a\\tb.crt\": a name may not hold a control "
       "character"},
      {"caf\xc3\xa9",
       "invalid name \"caf\xc3\xa9\": only letters, digits and . _ + - @ are "
       "allowed"},
      {std::string(128, 'a'), ""},
      {std::string(129, 'a'), "invalid name \"" + std::string(129, 'a') +
                                  "\": longer than 128 characters"},
  };
  // Each case checks both the message and ok(), so an accepted name must give an empty message.
  for (const auto& c : cases) {
    Status s = CheckRootName(c.name);
    EXPECT_EQ(s.message(), c.error) << c.name;
    EXPECT_EQ(s.ok(), c.error.empty()) << c.name;
  }
}

TEST(TrustNameTest, ControlCharacters) {
  EXPECT_FALSE(HasControlCharacter("release-root.crt"));
  // Bytes of 0x80 and above, even a lone 0x80 that is not valid UTF-8, are not control characters.
  EXPECT_FALSE(HasControlCharacter("caf\xc3\xa9 \x80.crt"));
  // The explicit length of 3 keeps the embedded NUL, where a plain literal would end the string.
  EXPECT_TRUE(HasControlCharacter(std::string("a\0b", 3)));
  // A newline would split the name across two lines of the configuration.
  EXPECT_TRUE(HasControlCharacter("evil.crt\nEnabled.crt"));
  EXPECT_TRUE(HasControlCharacter("\x1f"));
  EXPECT_TRUE(HasControlCharacter("\x7f"));
  // The warning quotes the path with the newline escaped.
  EXPECT_EQ(ControlCharacterSkip("/d/evil.crt\nEnabled.crt"),
            "\"/d/evil.crt\\nEnabled.crt\": skipped: its name holds a control "
            "character");
}

TEST(TrustNameTest, DefaultNameAndCrtSuffix) {
  EXPECT_EQ(DefaultRootName("certs/Release Root.pem"), "Release Root");
  EXPECT_EQ(DefaultRootName("root.ca.der"), "root.ca");
  EXPECT_EQ(DefaultRootName("noext"), "noext");
  // A leading dot is no extension, so the name stays ".hidden".
  EXPECT_EQ(DefaultRootName("dir/.hidden"), ".hidden");
  EXPECT_EQ(StripCrt("r.crt"), "r");
  EXPECT_EQ(StripCrt("r.CRT"), "r.CRT");
  // A bare ".crt" is not stripped, since nothing would be left.
  EXPECT_EQ(StripCrt(".crt"), ".crt");
}

TEST(TrustPathsTest, EverythingInsideTheRoot) {
  TrustPaths sys =
      MakeTrustPaths("", "/usr/share/ca-certificates/tolvex/certs/");
  EXPECT_EQ(sys.dir, "/usr/share/ca-certificates/tolvex/certs/");
  EXPECT_EQ(sys.conf, "/etc/ca-certificates.conf");
  EXPECT_EQ(sys.etc_certs, "/etc/ssl/certs");
  EXPECT_EQ(sys.conf_prefix, "tolvex/certs/");
  // With the system root, conf_prefix is the trusted directory after
  // "/usr/share/ca-certificates/", so "r.crt" gives "tolvex/certs/r.crt".
  EXPECT_EQ(ConfEntry(sys, "r.crt"), "tolvex/certs/r.crt");

  // Paths are only joined, never opened: any root directory name serves.
  const std::string root = "image-root";
  // The trailing slash on root is dropped and the doubled slash in trust_dir collapsed, so the
  // joined paths have single slashes and dir ends in "/".
  TrustPaths rooted =
      MakeTrustPaths(root + "/", "/usr/share//ca-certificates/tolvex/certs");
  EXPECT_EQ(rooted.dir, root + "/usr/share/ca-certificates/tolvex/certs/");
  EXPECT_EQ(rooted.conf, root + "/etc/ca-certificates.conf");
  EXPECT_EQ(rooted.etc_certs, root + "/etc/ssl/certs");
  EXPECT_EQ(rooted.conf_prefix, "tolvex/certs/");

  // A directory outside ca-certificates' tree, the tree itself, and one reached through ".." all
  // give no conf_prefix.
  EXPECT_FALSE(MakeTrustPaths("", "/opt/roots/").conf_prefix);
  EXPECT_FALSE(MakeTrustPaths("", "/usr/share/ca-certificates/").conf_prefix);
  EXPECT_FALSE(
      MakeTrustPaths("", "/usr/share/ca-certificates/../x/").conf_prefix);
}

}  // namespace
}  // namespace tolvex::trust
