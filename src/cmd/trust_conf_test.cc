/*
 * Tests the configuration helpers. Table cases pin how ConfStateOf reads blanks, comments, missing
 * newlines and conflicting lines, and fix ConfDisable's and ConfRemove's output byte for byte.
 * RewriteConf and ReadConf run on files in a temporary directory.
 */
#include "cmd/trust_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/test_support.h"

namespace tolvex::cmd {
namespace {

using ::tolvex::testing::ReadText;
using ::tolvex::testing::TempDir;
using ::tolvex::testing::WriteText;

// Every case matches against this entry; "mozilla/A.crt" and the other lines stand for unrelated
// entries.
constexpr char kEntry[] = "tolvex/certs/r.crt";

TEST(TrustConfTest, StateOfAnEntry) {
  const struct {
    const char* text;
    ConfState state;
    const char* reason;
  } cases[] = {
      {"", ConfState::kAbsent, "empty file"},
      {"mozilla/A.crt\n", ConfState::kAbsent, "other entries only"},
      {"tolvex/certs/r.crt\n", ConfState::kEnabled, "enabled line"},
      {"!tolvex/certs/r.crt\n", ConfState::kDisabled, "disabled line"},
      {"  tolvex/certs/r.crt \r\n", ConfState::kEnabled, "blanks around"},
      {"tolvex/certs/r.crt", ConfState::kEnabled, "no final newline"},
      {"# tolvex/certs/r.crt\n", ConfState::kAbsent, "a comment"},
      {"tolvex/certs/r.crt.bak\n", ConfState::kAbsent, "a longer name"},
      {"!tolvex/certs/r.crt\ntolvex/certs/r.crt\n", ConfState::kEnabled,
       "an enabled line wins: update-ca-certificates adds after removing"},
  };
  // Matches are whole trimmed lines, so the comment and the longer name both read as absent.
  for (const auto& c : cases) {
    EXPECT_EQ(ConfStateOf(c.text, kEntry), c.state) << c.reason;
  }
}

// Disabling appends at the end, turns an enabled line in place and leaves one line when there are
// duplicates; removing drops every form.
TEST(TrustConfTest, DisableAndRemoveKeepOtherLines) {
  const struct {
    const char* text;
    const char* disabled;
    const char* removed;
    const char* reason;
  } cases[] = {
      {"", "!tolvex/certs/r.crt\n", "", "empty file"},
      {"# head\nmozilla/A.crt\n",
       "# head\nmozilla/A.crt\n!tolvex/certs/r.crt\n",
       "# head\nmozilla/A.crt\n", "appended after the other lines"},
      {"mozilla/A.crt", "mozilla/A.crt\n!tolvex/certs/r.crt\n",
       "mozilla/A.crt\n", "a last line without newline gets one"},
      {"a\ntolvex/certs/r.crt\nb\n", "a\n!tolvex/certs/r.crt\nb\n", "a\nb\n",
       "an enabled line is turned in place"},
      {"!tolvex/certs/r.crt\n", "!tolvex/certs/r.crt\n", "",
       "already kept out: unchanged"},
      {"!tolvex/certs/r.crt\nx\n!tolvex/certs/r.crt\ntolvex/certs/r.crt\n",
       "!tolvex/certs/r.crt\nx\n", "x\n", "duplicates go, one line stays"},
      {"! tolvex/certs/r.crt\n", "! tolvex/certs/r.crt\n", "",
       "a blank after the mark is the same entry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfDisable(c.text, kEntry), c.disabled) << c.reason;
    EXPECT_EQ(ConfRemove(c.text, kEntry), c.removed) << c.reason;
    // Whatever the input, the disabled text must read back as kDisabled, which ties ConfDisable to
    // ConfStateOf.
    EXPECT_EQ(ConfStateOf(ConfDisable(c.text, kEntry), kEntry),
              ConfState::kDisabled)
        << c.reason;
  }
}

TEST(TrustConfTest, RewriteKeepsModeAndFollowsLinks) {
  TempDir dir;
  WriteText(dir / "real.conf", "a\n");
  ASSERT_EQ(chmod((dir / "real.conf").c_str(), 0640), 0);
  // A relative link beside the real file; the rewrite must reach real.conf through it.
  ASSERT_EQ(symlink("real.conf", (dir / "link.conf").c_str()), 0);
  ASSERT_TRUE(RewriteConf(dir / "link.conf", "a\n!b\n").ok());
  EXPECT_EQ(ReadText(dir / "real.conf"), "a\n!b\n");
  struct stat st;
  ASSERT_EQ(lstat((dir / "real.conf").c_str(), &st), 0);
  // The old mode 0640 is copied onto the replacement instead of mkostemp's 0600.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(lstat((dir / "link.conf").c_str(), &st), 0);
  // The link is still a link, so the target was replaced and the link was not.
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  StatusOr<std::optional<std::string>> missing = ReadConf(dir / "none");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // /dev/zero is not a regular file, so ReadConf fails instead of returning text.
  EXPECT_FALSE(ReadConf("/dev/zero").ok());
}

}  // namespace
}  // namespace tolvex::cmd
