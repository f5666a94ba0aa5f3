/*
 * Runs the tool end to end through RunTool and checks its exact standard output, standard error
 * and exit status. The cases cover argument parsing, help, command-line errors, digest printing,
 * and failures from missing, unreadable or bad inputs and configurations. Most runs pair a real
 * file with a signature file that holds no signature. The digest lines are then printed before the
 * check fails with status 255. Expected digest lines are built with DigestLines, Sha256,
 * ChunkSha256 and List.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "expected_output.h"
#include "run_tool.h"
#include "sign/testing.h"

namespace tolvex::e2e {
namespace {

// The part of the usage text that goes to standard output. The option listing goes to standard
// error.
const char kUsageOut[] =
    "Usage: \n"
    "\ttolvex-iso-sign -f FILE_PATH --conf CONFIGURE -tsa -1\n"
    "\ttolvex-iso-verify -f FILE_PATH -s SIGN_PATH\n"
    "option:\n";

const std::string kListing(sign::testing::kOptionListing);

// A signature file that holds no signature at all: the check must fail.
std::string NotASignature(const std::string& dir) {
  std::string path = dir + "/not.sig";
  WriteFile(path, "no signature here\n");
  return path;
}

TEST(CliE2eTest, NoArgumentsPrintNothingAndFail) {
  RunResult r = RunTool({});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 255);
}

TEST(CliE2eTest, NothingRunsWithoutAFileAndAPartner) {
  std::string dir = MakeTempDir();
  std::string file = dir + "/a.iso";
  WriteFile(file, "abc");
  // Each case lacks a file with a partner (-s or --conf), gives an empty -f=, or puts a positional
  // argument or "--" before otherwise complete flags. Every one must print nothing and end with
  // 255.
  const std::vector<std::vector<std::string>> cases = {
      {"-f", file},
      {"-s", file},
      {"-conf", file},
      {"--conf", file, "-s", file},
      {"-tsa", "1"},
      {"-f=", "-s", file},
      {"a.iso", "-f", file, "-s", file},
      {"--", "-f", file, "-s", file},
  };
  for (const auto& args : cases) {
    RunResult r = RunTool(args);
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    EXPECT_EQ(r.status, 255) << args[0];
  }
}

TEST(CliE2eTest, HelpPrintsUsageAndRunsNothing) {
  std::string dir = MakeTempDir();
  std::string file = dir + "/a.iso";
  WriteFile(file, "abc");
  // Help wins over everything else on the line, including a missing configuration and an unknown
  // -x after it, with one or two dashes, as -h or -help.
  const std::vector<std::vector<std::string>> cases = {
      {"-h", "-f", file, "-conf", dir + "/missing.yaml", "-s", file},
      {"-f", file, "--h"},
      {"-help"},
      {"--help", "-x"},
  };
  for (const auto& args : cases) {
    RunResult r = RunTool(args);
    EXPECT_EQ(r.out, kUsageOut) << args[0];
    EXPECT_EQ(r.err, kListing) << args[0];
    EXPECT_EQ(r.status, 0) << args[0];
  }
}

// Each error puts the usage on standard output, then the message and the listing on standard
// error, with status 2.
TEST(CliE2eTest, CommandLineErrorsGiveMessageUsageAndStatus2) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-tsa", "abc"}, "invalid value \"abc\" for flag -tsa: parse error"},
      {{"-tsa=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -tsa: value out of "
       "range"},
      {{"-s", "x", "-f"}, "flag needs an argument: -f"},
      {{"---f", "x"}, "bad flag syntax: ---f"},
      {{"-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error"},
  };
  for (const auto& c : cases) {
    RunResult r = RunTool(c.args);
    EXPECT_EQ(r.out, kUsageOut) << c.message;
    EXPECT_EQ(r.err, c.message + "\n" + kListing);
    EXPECT_EQ(r.status, 2) << c.message;
  }
}

TEST(CliE2eTest, VerifyingAnEmptyFilePrintsItsDigestLines) {
  std::string dir = MakeTempDir();
  std::string file = dir + "/e.iso";
  WriteFile(file, "");
  RunResult r = RunTool({"-f", file, "-s", NotASignature(dir)});
  // Path, a space, the digest bytes in decimal, and the size 0.
  const std::string digest_lines =
      file +
      " \n[digest]: [227 176 196 66 152 252 28 20 154 251 244 200 153 111 185 "
      "36 39 174 65 228 100 155 147 76 164 149 153 27 120 82 184 85] \n"
      "[fileSize]: 0\n";
  ASSERT_EQ(r.out.substr(0, digest_lines.size()), digest_lines);
  // Then the check's failure, one line: the file holds no PEM block.
  EXPECT_EQ(r.out.substr(digest_lines.size()), "extract sign file failed!\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 255);
}

// 4194304 bytes is 4 MiB. One byte fewer gives the whole-file digest line and no chunkTime. The
// full size switches to chunk digests, preceded by a chunkTime line whose seconds vary, so only
// their digits are checked.
TEST(CliE2eTest, ChunkThresholdChoosesTheDigest) {
  std::string dir = MakeTempDir();
  std::string sig = NotASignature(dir);
  std::string data = Patterned(4194304);

  std::string small = dir + "/small.iso";
  WriteFile(small, data.substr(0, 4194303));
  RunResult r = RunTool({"-f", small, "-s", sig});
  std::string want =
      DigestLines(small, Sha256(data.substr(0, 4194303)), 4194303);
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  EXPECT_EQ(r.out.find("chunkTime"), std::string::npos);
  EXPECT_EQ(r.status, 255);

  std::string large = dir + "/large.iso";
  WriteFile(large, data);
  r = RunTool({"-f", large, "-s", sig});
  std::string chunk_lines = large +
                            " \n[digestChunk]: " + List(ChunkSha256(data)) +
                            " \n[fileSize]: 4194304\n";
  // "chunkTime: " and the whole seconds, then the chunk digest line.
  const std::string prefix = "chunkTime:  ";
  ASSERT_EQ(r.out.substr(0, prefix.size()), prefix) << r.out;
  size_t digits_end = r.out.find_first_not_of("0123456789", prefix.size());
  // At least one digit must follow the prefix.
  ASSERT_NE(digits_end, prefix.size()) << r.out;
  ASSERT_EQ(r.out.substr(digits_end, 1), "\n") << r.out;
  EXPECT_EQ(r.out.substr(digits_end + 1, chunk_lines.size()), chunk_lines);
  EXPECT_EQ(r.out.find("[digest]:"), std::string::npos);
  EXPECT_EQ(r.status, 255);
}

TEST(CliE2eTest, RelativeFilePathIsPrintedCleanAndAbsolute) {
  std::string dir = MakeTempDir();
  std::filesystem::create_directory(dir + "/x");
  WriteFile(dir + "/a.iso", "");
  std::string sig = NotASignature(dir);
  RunOptions options;
  options.cwd = dir;
  options.env["PWD"] = dir;
  // cwd and PWD are both set to dir. The printed path must be dir/a.iso lexically normalized, with
  // "." and ".." removed.
  RunResult r = RunTool({"-f", "./x/../a.iso", "-s", "not.sig"}, options);
  std::string clean =
      std::filesystem::path(dir + "/a.iso").lexically_normal().string();
  EXPECT_EQ(r.out.substr(0, clean.size() + 2), clean + " \n") << r.out;
  EXPECT_EQ(r.status, 255);
}

TEST(CliE2eTest, UnusableFilesGiveOneMessageLine) {
  std::string dir = MakeTempDir();
  std::string file = dir + "/a.iso";
  WriteFile(file, "abc");
  std::string missing = dir + "/missing";
  std::string digest_lines = DigestLines(file, Sha256("abc"), 3);
  const struct {
    std::vector<std::string> args;
    std::string out;
    const char* why;
  } cases[] = {
      {{"-f", missing, "-s", file},
       "open " + missing + ": no such file or directory\n",
       "missing file"},
      {{"-f", file, "-s", missing},
       digest_lines + "open " + missing + ": no such file or directory\n",
       "missing signature file"},
      {{"-f", dir, "-s", file}, "failed to sha256 file\n", "directory"},
      {{"-f", file, "-s", dir},
       digest_lines + "read " + dir + ": is a directory\n",
       "directory as signature file"},
  };
  for (const auto& c : cases) {
    RunResult r = RunTool(c.args);
    EXPECT_EQ(r.out, c.out) << c.why;
    EXPECT_EQ(r.err, "") << c.why;
    EXPECT_EQ(r.status, 255) << c.why;
  }
}

TEST(CliE2eTest, UnreadableFileGivesOpenError) {
  // Root is not bound by permission bits, so chmod 0 would not block the read.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  std::string dir = MakeTempDir();
  std::string file = dir + "/locked.iso";
  WriteFile(file, "abc");
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  RunResult r = RunTool({"-f", file, "-s", file});
  EXPECT_EQ(r.out, "open " + file + ": permission denied\n");
  EXPECT_EQ(r.status, 255);
}

TEST(CliE2eTest, ConfigurationErrorsEndTheSigningRun) {
  std::string dir = MakeTempDir();
  std::string file = dir + "/a.iso";
  WriteFile(file, "abc");
  std::string sig = dir + "/a.iso_sign";
  // Prefilled so the final check shows that no failing run wrote a signature.
  WriteFile(sig, "untouched");
  std::string missing = dir + "/missing.yaml";
  std::string list_value = dir + "/list.yaml";
  WriteFile(list_value, "host: [a, b]\n");
  std::string top_list = dir + "/top.yaml";
  WriteFile(top_list, "- host\n");
  std::string broken = dir + "/broken.yaml";
  WriteFile(broken, "host: [a\n");
  std::string empty = dir + "/empty.yaml";
  WriteFile(empty, "");
  std::string bare = dir + "/bare.yaml";
  WriteFile(bare, "host: 127.0.0.1:9\n");
  // A host that cannot be reached fails the request step, where a transfer
  // error would, and nothing is sent.
  const std::string request =
      DigestLines(file, Sha256("abc"), 3) + "这里吗\n是这里\n";
  const std::string failed = "[qv ERR] failed to sign the elf\n";
  const struct {
    std::string conf;
    std::string out;
  } cases[] = {
      {missing, "open " + missing + ": no such file or directory\n"},
      {list_value, "yaml: " + list_value +
                       ": line 1: cannot unmarshal !!seq into string\n"},
      {top_list, "yaml: " + top_list +
                     ": line 1: cannot unmarshal !!seq into SignConfig\n"},
      {broken,
       "yaml: " + broken + ": line 2: end of sequence flow not found\n"},
      {dir, "read " + dir + ": is a directory\n"},
      {empty, request + empty +
                  ": host is empty; it must be the signing service's address, "
                  "beginning with https:// or http://\n" +
                  failed},
      {bare, request + bare +
                 ": host \"127.0.0.1:9\" does not begin with https:// or "
                 "http://\n" +
                 failed},
  };
  for (const auto& c : cases) {
    // With -s too: a failed signing run is not followed by a verification.
    RunResult r = RunTool({"-f", file, "--conf", c.conf, "-s", sig});
    EXPECT_EQ(r.out, c.out) << c.conf;
    EXPECT_EQ(r.err, "") << c.conf;
    EXPECT_EQ(r.status, 255) << c.conf;
  }
  // None of the seven failed runs touched the signature file.
  EXPECT_EQ(ReadFile(sig), "untouched");
}

}  // namespace
}  // namespace tolvex::e2e
