/*
 * Checks the configuration text functions against tables of inputs, then the file round trip. The
 * tables pin down the parsing rules (blanks, comments, exact names, a missing final newline) and
 * the rule that an enabled line wins. The disable test also checks that ConfDisable's output
 * always reads back as kDisabled. The one-pass and index tests compare the batch functions with
 * their one-entry counterparts on the same text.
 */
#include "trust/conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/testing.h"

namespace tolvex::trust {
namespace {

using ::tolvex::testkit::ReadText;
using ::tolvex::testkit::TempDir;
using ::tolvex::testkit::WriteText;

// The entry every table case is checked against; the cases spell its line in several ways.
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
  for (const auto& c : cases) {
    // The reason names the failing row, since all rows share one EXPECT.
    EXPECT_EQ(ConfStateOf(c.text, kEntry), c.state) << c.reason;
  }
}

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
    // Holds for every row: after ConfDisable the entry reads as kDisabled, whatever state it had
    // before.
    EXPECT_EQ(ConfStateOf(ConfDisable(c.text, kEntry), kEntry),
              ConfState::kDisabled)
        << c.reason;
  }
}

TEST(TrustConfTest, DisableAllIsDisableOfEachInOnePass) {
  const std::string text =
      "# head\nmozilla/A.crt\ntolvex/certs/b.crt\n!tolvex/certs/c.crt\n"
      "!tolvex/certs/b.crt\n";
  const std::vector<std::string> entries = {
      "tolvex/certs/a.crt", "tolvex/certs/b.crt", "tolvex/certs/c.crt",
      "tolvex/certs/d.crt", "tolvex/certs/a.crt"};
  std::string one_by_one = text;
  // Applying ConfDisable once per entry, repeated a.crt included, gives the reference for the
  // one-pass result.
  for (const std::string& e : entries) one_by_one = ConfDisable(one_by_one, e);
  EXPECT_EQ(ConfDisableAll(text, entries), one_by_one);
  // Traced: b's enabled line becomes "!tolvex/certs/b.crt" and its later "!" line goes; c keeps
  // its line; a and d had none and are appended in order, a only once.
  EXPECT_EQ(one_by_one,
            "# head\nmozilla/A.crt\n!tolvex/certs/b.crt\n!tolvex/certs/c.crt\n"
            "!tolvex/certs/a.crt\n!tolvex/certs/d.crt\n");
  // With no entries the text comes back as it was, since it already ends in a newline.
  EXPECT_EQ(ConfDisableAll(text, {}), text);
}

TEST(TrustConfTest, IndexAgreesWithStateOf) {
  // Traced: a and b are enabled, because an enabled line wins over "!" in either order. c is
  // disabled despite its blanks. d is absent, because "# d" is a comment. e is disabled, though
  // listed twice.
  const std::string text = "a\n!b\n !c \n!a\nb\n# d\n!e\n!e\n  \n!\n";
  ConfIndex index(text);
  for (const char* entry : {"a", "b", "c", "d", "e", "f", "# d", ""}) {
    EXPECT_EQ(index.StateOf(entry), ConfStateOf(text, entry)) << entry;
  }
}

TEST(TrustConfTest, WriteKeepsModeAndFollowsLinks) {
  TempDir dir;
  // Writing through link.conf must change real.conf, keep its 0640 and leave link.conf a symlink.
  WriteText(dir / "real.conf", "a\n");
  ASSERT_EQ(chmod((dir / "real.conf").c_str(), 0640), 0);
  ASSERT_EQ(symlink("real.conf", (dir / "link.conf").c_str()), 0);
  StatusOr<RootDir> system = RootDir::Open("");
  ASSERT_TRUE(system.ok());
  ASSERT_TRUE(WriteConf(*system, dir / "link.conf", "a\n!b\n").ok());
  EXPECT_EQ(ReadText(dir / "real.conf"), "a\n!b\n");
  struct stat st;
  ASSERT_EQ(lstat((dir / "real.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(lstat((dir / "link.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  StatusOr<std::optional<std::string>> missing =
      ReadConf(*system, dir / "none");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // /dev/zero exists but is not a regular file, so it is an error rather than nullopt.
  EXPECT_FALSE(ReadConf(*system, "/dev/zero").ok());

  // A new configuration is readable by all, whatever the mask.
  const mode_t mask = umask(077);
  Status created = WriteConf(*system, dir / "new.conf", "!x\n");
  // The mask is restored before any assertion can return, so later tests run with the usual mask.
  umask(mask);
  ASSERT_TRUE(created.ok()) << created.message();
  ASSERT_EQ(stat((dir / "new.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace tolvex::trust
