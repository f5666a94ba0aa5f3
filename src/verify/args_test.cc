/*
 * Tests the command-line layer: IsOldForm's split between the old tolvex-iso-sign command line and
 * the new one, ParseArgs on accepted command lines, the exact one-line message for each kind of
 * wrong usage, and the shape of the help text. Table-driven tests print the arguments or the
 * expected message with each failed expectation, so that a failing row can be told apart.
 */
#include "verify/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::verify {
namespace {

using Strings = std::vector<std::string>;

// Any of the old options before "--" makes the form old, even after a new option such as --json.
// Near misses stay new: "-help", three dashes, the bundled "-fs", and the longer "--file".
TEST(ArgsTest, TheOldCommandLineIsToldByItsOptions) {
  const struct {
    Strings args;
    bool old;
  } cases[] = {
      {{"-f", "a.iso", "-s", "a.iso_sign"}, true},
      {{"--f=a.iso", "--s=a.iso_sign"}, true},
      {{"-conf", "c.yaml"}, true},
      {{"--conf=c.yaml"}, true},
      {{"-tsa=1"}, true},
      {{"--tsa", "1"}, true},
      {{"-h"}, true},
      {{"--h"}, true},
      {{"-h=false"}, true},
      {{"a.iso", "-f", "b.iso"}, true},  // the old parser stops at a.iso
      {{"--json", "-s", "x"}, true},
      {{}, false},
      {{"a.iso"}, false},
      {{"-help"}, false},
      {{"--help"}, false},
      {{"-x"}, false},
      {{"---f"}, false},
      {{"-fs"}, false},
      {{"--file", "a.iso"}, false},
      {{"--signature", "s", "a.iso"}, false},
      {{"--", "-f", "a.iso"}, false},  // files after "--"
      {{"-"}, false},
  };
  // The row's arguments are joined so that a failed expectation shows which row failed.
  for (const auto& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(IsOldForm(c.args), c.old) << joined;
  }
}

TEST(ArgsTest, ParsesTheNewCommandLine) {
  // Options may follow a file, and "--" lets "-b.iso" through as a file; -q sets the quiet
  // verbosity.
  StatusOr<Args> a = ParseArgs({"-q", "a.iso", "--json", "--", "-b.iso"});
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->mode, Mode::kFiles);
  EXPECT_EQ(a->files, (Strings{"a.iso", "-b.iso"}));
  EXPECT_TRUE(a->json);
  EXPECT_EQ(a->verbosity, Verbosity::kQuiet);

  // Both value forms are covered: "=value" here, the next argument in the --manifest case below.
  a = ParseArgs({"--signature=elsewhere.sig", "a.iso", "-v"});
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->signature, "elsewhere.sig");
  EXPECT_EQ(a->verbosity, Verbosity::kVerbose);

  // A value is the next argument, whatever it looks like.
  a = ParseArgs({"--manifest", "--SUMS", "--ignore-missing"});
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->mode, Mode::kManifest);
  EXPECT_EQ(a->manifest, "--SUMS");
  EXPECT_TRUE(a->ignore_missing);

  // Each --show value, in either form, is appended to files in order.
  a = ParseArgs({"--show", "a.iso_sign", "--show=b.iso_sign", "--json"});
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->mode, Mode::kShow);
  EXPECT_EQ(a->files, (Strings{"a.iso_sign", "b.iso_sign"}));

  // Help and version still win over a later unknown option or a file; the result is dereferenced
  // directly because these parses are expected to succeed.
  EXPECT_EQ(ParseArgs({"a.iso", "--help", "--bogus"})->mode, Mode::kHelp);
  EXPECT_EQ(ParseArgs({"-help"})->mode, Mode::kHelp);
  EXPECT_EQ(ParseArgs({"--version", "x"})->mode, Mode::kVersion);
  // After "--" it is a file.
  EXPECT_EQ(ParseArgs({"--", "--help"})->files, (Strings{"--help"}));
}

// The messages are compared whole. An empty "=value" counts as a missing value, and bundled short
// options such as -qv are refused.
TEST(ArgsTest, WrongUsageSaysWhatIsWrongInOneLine) {
  const struct {
    Strings args;
    std::string message;
  } cases[] = {
      {{}, "no FILE given"},
      {{"--json"}, "no FILE given"},
      {{"--frobnicate", "a"}, "unknown option --frobnicate"},
      {{"-x", "a"}, "unknown option -x"},
      {{"-qv", "a"}, "unknown option -qv"},
      {{"a", "--signature"}, "--signature needs a value"},
      {{"a", "--signature="}, "--signature needs a value"},
      {{"--signature", "s", "a", "b"},
       "--signature names the signature of one FILE; got 2 files"},
      {{"--signature", "s", "--signature", "t", "a"},
       "--signature given twice"},
      {{"--json=yes", "a"}, "--json takes no value"},
      {{"-q", "--verbose", "a"}, "--quiet and --verbose exclude each other"},
      {{"--ignore-missing", "a"}, "--ignore-missing needs --manifest"},
      {{"--manifest", "SUMS", "a.iso"},
       "--manifest checks the files SUMS lists; got a.iso as well"},
      {{"--show"}, "no signature file given to --show"},
      {{"--show", "--manifest", "S"},
       "--show and --manifest exclude each other"},
      {{"--show", "--signature", "s", "x"},
       "--show takes the signature files themselves, not --signature"},
  };
  for (const auto& c : cases) {
    StatusOr<Args> a = ParseArgs(c.args);
    // The expected message goes with a wrongly accepted case, since the status holds nothing then.
    ASSERT_FALSE(a.ok()) << c.message;
    EXPECT_EQ(a.status().message(), c.message);
  }
}

// The help text must start with the synopsis, show the trusted directory on a line of its own and
// list the exit statuses.
TEST(ArgsTest, TheHelpNamesTheTrustedDirectoryAndTheExitStatuses) {
  const std::string help = HelpText("/trusted/dir/");
  EXPECT_TRUE(help.starts_with(UsageText()));
  EXPECT_NE(help.find("\n  /trusted/dir/\n"), std::string::npos);
  EXPECT_NE(help.find("Exit status: 0 all good, 1 "), std::string::npos);
  // The help is walked line by line, split at each line break, and every line is held to at most
  // 80 characters.
  for (size_t at = 0, eol; at < help.size(); at = eol + 1) {
    eol = help.find('\n', at);
    EXPECT_LE(eol - at, 80u) << help.substr(at, eol - at);
  }
}

}  // namespace
}  // namespace tolvex::verify
