/*
 * Drives TrustMain end to end with string streams and checks exact exit statuses and messages. The
 * usage tests need no files. The TrustAddTest fixture builds a system root in a temporary
 * directory, with an /etc/ca-certificates.conf holding one line and an SM2 root certificate. It
 * passes that directory with --root, so the compiled directory kDir lands below it. State()
 * flattens the configuration text and the trusted directory's file names into one string, so a
 * single comparison shows whether a command changed anything.
 */
#include "trust/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "testkit/test_pki.h"
#include "testkit/testing.h"

namespace tolvex::trust {
namespace {

using ::tolvex::testkit::ReadText;
using ::tolvex::testkit::TempDir;
using ::tolvex::testkit::WriteText;

// Absolute, so Dir() is the temporary root followed by this path; it also fixes the directories
// shown in the usage text.
constexpr char kDir[] = "/usr/share/ca-certificates/tolvex/certs/";

// Aborts rather than returning, since every caller needs the certificate to go on; the added
// failure records the message first.
testkit::Issued Must(StatusOr<testkit::Issued> issued) {
  if (!issued.ok()) {
    ADD_FAILURE() << issued.status().message();
    std::abort();
  }
  return std::move(issued).value();
}

struct Result {
  int status;
  std::string out;
  std::string err;
};

Result RunTrust(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  // Passes kDir as the compiled trusted directory; the Result keeps the exit status and everything
  // written to out and err.
  int status = TrustMain(args, kDir, out, err);
  return {status, out.str(), err.str()};
}

TEST(TrustCliTest, UsageAndExitStatuses) {
  const std::string usage = TrustUsage(kDir);
  Result help = RunTrust({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, usage);
  EXPECT_EQ(help.err, "");
  // Help wins even with a bogus command after it, and after a command too.
  EXPECT_EQ(RunTrust({"-h", "bogus"}).out, usage);
  EXPECT_EQ(RunTrust({"--root", "/x", "add", "--help"}).out, usage);
  // After "--" the -h is a file name, so the help scan never sees it and the read fails instead.
  EXPECT_EQ(RunTrust({"add", "--", "-h", "name"}).err,
            "tolvex-iso-trust: cannot read -h: no such file or "
            "directory\n");
  Result version = RunTrust({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out,
            std::string("tolvex-iso-trust ") + TOLVEX_VERSION + "\n");

  // Each case must give status 2, nothing on out, and on err the problem line followed by the full
  // usage.
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{}, "no command given"},
      {{"--root", "/tmp"}, "no command given"},
      {{"--root"}, "--root needs a directory"},
      {{"--root=", "list"}, "--root needs a directory"},
      {{"--bogus", "list"}, "unknown option --bogus"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"list", "extra"}, "list takes no arguments, got extra"},
      {{"isolate", "x"}, "isolate takes no arguments, got x"},
      {{"add"}, "add needs FILE and an optional NAME"},
      {{"add", "a", "b", "c"}, "add needs FILE and an optional NAME"},
      {{"remove"}, "remove needs one NAME"},
  };
  for (const auto& c : cases) {
    Result r = RunTrust(c.args);
    EXPECT_EQ(r.status, 2) << c.problem;
    EXPECT_EQ(r.out, "") << c.problem;
    EXPECT_EQ(r.err, "tolvex-iso-trust: " + c.problem + "\n" + usage);
  }
}

class TrustAddTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration starts with one unrelated line, which the tests expect to survive every
    // change.
    std::filesystem::create_directories(root_ / "etc");
    WriteText(root_ / "etc/ca-certificates.conf", "mozilla/A.crt\n");
    // Made with pooled SM2 key 41 and written as root.pem, the input most tests add.
    root_cert_ = std::make_unique<testkit::Issued>(
        Must(testkit::MakeRoot(testkit::KeyType::kSm2, "Add Root", 41)));
    WriteText(root_ / "root.pem", root_cert_->pem);
  }
  std::string Dir() const { return root_.path() + kDir; }
  // The files below root_ besides the inputs, with the configuration.
  std::string State() const {
    std::string s = ReadText(root_ / "etc/ca-certificates.conf");
    std::error_code ec;
    // The error_code form yields no entries while the directory does not exist, so State() is then
    // the configuration alone.
    for (const auto& e : std::filesystem::directory_iterator(Dir(), ec)) {
      s += "|" + e.path().filename().string();
    }
    return s;
  }

  TempDir root_;
  std::unique_ptr<testkit::Issued> root_cert_;
};

// Every case must fail with status 1 and a message beginning with the expected text, and it must
// leave the configuration and the directory as they were.
TEST_F(TrustAddTest, BadInputLeavesNothingBehind) {
  WriteText(root_ / "junk.pem", "not a certificate\n");
  WriteText(root_ / "key.pem",
            "-----BEGIN PUBLIC KEY-----\nMAA=\n-----END PUBLIC KEY-----\n");
  const std::string r = root_.path();
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"add", r + "/junk.pem"},
       r + "/junk.pem: not a certificate that tolvex-iso-sign accepts"},
      {{"add", r + "/key.pem"},
       r + "/key.pem: not a certificate that tolvex-iso-sign accepts"},
      {{"add", r + "/missing.pem"},
       "cannot read " + r + "/missing.pem: no such file or directory"},
      {{"add", "/dev/zero"}, "cannot read /dev/zero: not a regular file"},
      {{"add", r + "/root.pem", "a/b"}, "invalid name \"a/b\""},
      {{"add", r + "/root.pem", ".x"}, "invalid name \".x\""},
      {{"add", r + "/root.pem", ""}, "invalid name \"\""},
      {{"remove", "missing"}, "no missing.crt in " + Dir()},
      {{"remove", "../etc/x"}, "invalid name \"../etc/x\""},
  };
  // Taken once and compared after each case, so a case that left a file or a line behind fails
  // itself and every later one.
  const std::string before = State();
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--root", r};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result res = RunTrust(args);
    EXPECT_EQ(res.status, 1) << c.error;
    EXPECT_EQ(res.out, "") << c.error;
    EXPECT_EQ(res.err.rfind("tolvex-iso-trust: " + c.error, 0), 0u) << res.err;
    // Exactly one newline: these errors are a single line with no usage text after it, unlike the
    // usage errors.
    EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
    EXPECT_EQ(State(), before) << c.error;
  }
}

TEST_F(TrustAddTest, UnwritableDirectoryLeavesNothingBehind) {
  // A file where the directory should be: no user can write below it.
  std::filesystem::create_directories(root_ / "usr/share/ca-certificates");
  WriteText(root_ / "usr/share/ca-certificates/tolvex", "");
  Result res = RunTrust({"--root", root_.path(), "add", root_ / "root.pem"});
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.err, "tolvex-iso-trust: cannot create the trusted directory " +
                         Dir() + ": not a directory\n");
  // The directory is made before the configuration is read, so its failure leaves the
  // configuration's single line untouched.
  EXPECT_EQ(ReadText(root_ / "etc/ca-certificates.conf"), "mozilla/A.crt\n");
}

TEST_F(TrustAddTest, AddTwiceAndRemove) {
  // A strict file-creation mask must not hide the roots from other users.
  const mode_t mask = umask(077);
  Result first = RunTrust({"--root", root_.path(), "add", root_ / "root.pem"});
  // Restored right after the run, so the mask affects only the files that TrustMain creates.
  umask(mask);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // The "!" line is appended after the existing one, and the directory holds only root.crt.
  EXPECT_EQ(State(), "mozilla/A.crt\n!tolvex/certs/root.crt\n|root.crt");
  struct stat st;
  ASSERT_EQ(stat((Dir() + "root.crt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ReadText(Dir() + "root.crt"), root_cert_->pem);

  // Adding the same certificate again succeeds and changes neither the line nor the file.
  Result again = RunTrust({"--root", root_.path(), "add", root_ / "root.pem"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out.rfind("already trusted: ", 0), 0u) << again.out;
  EXPECT_EQ(State(), "mozilla/A.crt\n!tolvex/certs/root.crt\n|root.crt");

  testkit::Issued other =
      Must(testkit::MakeRoot(testkit::KeyType::kSm2, "Other Root", 42));
  WriteText(root_ / "other.pem", other.pem);
  // A different certificate under a taken name is refused, with a hint to remove the old one
  // first.
  Result clash =
      RunTrust({"--root", root_.path(), "add", root_ / "other.pem", "root"});
  EXPECT_EQ(clash.status, 1);
  EXPECT_EQ(clash.err, "tolvex-iso-trust: " + Dir() +
                           "root.crt already exists; remove it first with "
                           "tolvex-iso-trust remove root\n");

  // remove takes the name with or without .crt; afterwards both the file and its "!" line are
  // gone.
  Result removed = RunTrust({"--root", root_.path(), "remove", "root.crt"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(State(), "mozilla/A.crt\n");
}

TEST_F(TrustAddTest, LeafCertificateGetsANote) {
  testkit::Issued leaf =
      Must(testkit::MakeLeaf(testkit::KeyType::kSm2, "Leaf", *root_cert_));
  // Written as raw DER, so the comparison with leaf.pem shows that it was stored as PEM.
  WriteText(root_ / "leaf.der", ToString(leaf.der));
  Result res = RunTrust({"--root", root_.path(), "add", root_ / "leaf.der"});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err, "tolvex-iso-trust: note: " + root_ / "leaf.der" +
                         " is not a CA certificate (basicConstraints without "
                         "cA)\n");
  EXPECT_EQ(ReadText(Dir() + "leaf.crt"), leaf.pem);
}

TEST_F(TrustAddTest, KeyThatCannotIssueGetsANote) {
  // A P-256 root is still added with status 0; only a note on err says that the chain check cannot
  // use its key.
  testkit::Issued p256 =
      Must(testkit::MakeRoot(testkit::KeyType::kP256, "P-256 Root", 43));
  WriteText(root_ / "p256.pem", p256.pem);
  Result res = RunTrust({"--root", root_.path(), "add", root_ / "p256.pem"});
  EXPECT_EQ(res.status, 0);
  EXPECT_EQ(res.err, "tolvex-iso-trust: note: the key of " +
                         root_ / "p256.pem" +
                         " is EC P-256: tolvex-iso-sign checks RSA and SM2 "
                         "signatures only, so it trusts no certificate issued "
                         "under it\n");
}

}  // namespace
}  // namespace tolvex::trust

namespace tolvex::trust {
namespace {

// --tsa after the command puts the file in the tsa directory beside certs, and its "!" line under
// tolvex/tsa/.
TEST_F(TrustAddTest, TheTimeStampRootsHaveADirectoryOfTheirOwn) {
  const std::string r = root_.path();
  const std::string tsa_dir = r + "/usr/share/ca-certificates/tolvex/tsa/";
  Result add = RunTrust({"--root", r, "add", "--tsa", r + "/root.pem", "tsa"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_TRUE(std::filesystem::exists(tsa_dir + "tsa.crt"));
  EXPECT_FALSE(std::filesystem::exists(Dir() + "tsa.crt"));
  EXPECT_NE(ReadText(root_ / "etc/ca-certificates.conf")
                .find("!tolvex/tsa/tsa.crt\n"),
            std::string::npos);

  // --tsa before the command works too, and a plain list shows only the certs directory.
  Result list = RunTrust({"--root", r, "--tsa", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("tsa.crt"), std::string::npos) << list.out;
  EXPECT_EQ(RunTrust({"--root", r, "list"}).out.find("tsa.crt"),
            std::string::npos);

  // isolate writes the "!" line of a time-stamp root put there by hand.
  WriteText(tsa_dir + "by-hand.crt", root_cert_->pem);
  Result isolate = RunTrust({"--root", r, "isolate"});
  EXPECT_EQ(isolate.status, 0) << isolate.err;
  EXPECT_NE(ReadText(root_ / "etc/ca-certificates.conf")
                .find("!tolvex/tsa/by-hand.crt\n"),
            std::string::npos);
  // Refused as a usage error before any root directory is opened, so no --root is needed here.
  EXPECT_EQ(RunTrust({"isolate", "--tsa"}).status, 2);

  // remove with --tsa deletes the file and drops its line from the configuration.
  Result remove = RunTrust({"--root", r, "remove", "--tsa", "tsa"});
  EXPECT_EQ(remove.status, 0) << remove.err;
  EXPECT_FALSE(std::filesystem::exists(tsa_dir + "tsa.crt"));
  EXPECT_EQ(
      ReadText(root_ / "etc/ca-certificates.conf").find("!tolvex/tsa/tsa.crt"),
      std::string::npos);
}

}  // namespace
}  // namespace tolvex::trust
