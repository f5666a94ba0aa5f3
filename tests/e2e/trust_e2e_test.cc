// End-to-end runs of tolvex-iso-trust inside temporary roots (--root), and
// of Debian's update-ca-certificates pointed at the same roots.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "run_tool.h"
#include "signkit/test_pki.h"

namespace tolvex::e2e {
namespace {

namespace fs = std::filesystem;
using signkit::Issued;
using signkit::KeyType;

template <typename T>
T Must(StatusOr<T> v) {
  if (!v.ok()) {
    ADD_FAILURE() << v.status().message();
    std::abort();
  }
  return std::move(v).value();
}

// The trusted directory below a root, as the command computes it.
std::string DirIn(const std::string& root) {
  return root + TOLVEX_RELEASE_TRUST_DIR;
}

RunResult Trust(const std::string& root, std::vector<std::string> args) {
  args.insert(args.begin(), {"--root", root});
  RunOptions options;
  options.timeout_seconds = 30;
  return Run(TOLVEX_TRUST_TOOL_PATH, args, options);
}

// The lines of text that do not start with a blank: one per entry in list.
std::vector<std::string> HeadLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') lines.push_back(line);
  }
  return lines;
}

class TrustE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_cert_ =
        new Issued(Must(signkit::MakeRoot(KeyType::kSm2, "E2E Root A", 50)));
    other_cert_ =
        new Issued(Must(signkit::MakeRoot(KeyType::kSm2, "E2E Root B", 51)));
  }
  void SetUp() override {
    root_ = MakeTempDir();
    fs::create_directories(DirIn(root_));
    fs::create_directories(root_ + "/etc/ssl/certs");
  }

  static Issued* root_cert_;
  static Issued* other_cert_;
  std::string root_;
};
Issued* TrustE2eTest::root_cert_ = nullptr;
Issued* TrustE2eTest::other_cert_ = nullptr;

TEST_F(TrustE2eTest, ListShowsEveryEntryAsTheToolSeesIt) {
  const std::string dir = DirIn(root_);
  const std::string elsewhere = MakeTempDir();
  WriteFile(elsewhere + "/target.pem", other_cert_->pem);
  WriteFile(dir + "/a-good.crt", root_cert_->pem);
  WriteFile(dir + "/b-der.crt", ToString(root_cert_->der));
  WriteFile(dir + "/c-root.pem", root_cert_->pem);
  WriteFile(dir + "/d-root.CRT", root_cert_->pem);
  fs::create_directory(dir + "/e-dir.crt");
  ASSERT_EQ(symlink((elsewhere + "/target.pem").c_str(),
                    (dir + "/f-link.crt").c_str()),
            0);
  WriteFile(dir + "/g-huge.crt",
            root_cert_->pem + std::string(2 * 1048576, '\n'));
  ASSERT_EQ(mkfifo((dir + "/h-fifo.crt").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir + "/i-zero.crt").c_str()), 0);

  RunResult r = Trust(root_, {"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> expected = {
      "directory: " + dir,
      "ca-certificates: not configured (no " + root_ +
          "/etc/ca-certificates.conf)",
      "a-good.crt: loaded",
      "b-der.crt: skipped: no PEM block (holds a DER certificate: install it "
      "with tolvex-iso-trust add)",
      "c-root.pem: skipped: not a .crt file (holds a certificate: rename it "
      "to NAME.crt)",
      "d-root.CRT: skipped: not a .crt file (holds a certificate: rename it "
      "to NAME.crt)",
      "e-dir.crt: skipped: a directory",
      "f-link.crt: loaded",
      "g-huge.crt: skipped: too large (over 1048576 bytes)",
      "h-fifo.crt: skipped: not a regular file",
      "i-zero.crt: skipped: not a regular file",
      "2 loaded, 7 skipped",
  };
  EXPECT_EQ(HeadLines(r.out), expected) << r.out;
  // Every certificate shown carries its fields.
  EXPECT_NE(r.out.find("  subject:    CN=E2E Root A\n"), std::string::npos);
  EXPECT_NE(r.out.find("  subject:    CN=E2E Root B\n"), std::string::npos);
  EXPECT_NE(r.out.find("  key:        SM2\n"), std::string::npos);
  EXPECT_NE(r.out.find("  CA:         yes\n"), std::string::npos);
  EXPECT_NE(r.out.find("  TLS root:   no\n"), std::string::npos);
}

TEST_F(TrustE2eTest, MissingDirectoryAndBadInput) {
  fs::remove(DirIn(root_));
  RunResult list = Trust(root_, {"list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(list.err, "tolvex-iso-trust: cannot list the trusted directory " +
                          DirIn(root_) + ": no such file or directory\n");
  RunResult isolate = Trust(root_, {"isolate"});
  EXPECT_EQ(isolate.status, 0) << isolate.err;
  EXPECT_EQ(isolate.out,
            "nothing to isolate: " + DirIn(root_) + " does not exist\n");

  WriteFile(root_ + "/junk.txt", "no certificate here\n");
  RunResult junk = Trust(root_, {"add", root_ + "/junk.txt"});
  EXPECT_EQ(junk.status, 1);
  EXPECT_EQ(junk.err.rfind("tolvex-iso-trust: " + root_ +
                               "/junk.txt: not a certificate that "
                               "tolvex-iso-sign accepts (",
                           0),
            0u)
      << junk.err;
  EXPECT_FALSE(fs::exists(DirIn(root_) + "junk.crt"));

  RunResult usage = Trust(root_, {"frobnicate"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
}

TEST_F(TrustE2eTest, ConvertsADerRootInPlace) {
  const std::string path = DirIn(root_) + "r.crt";
  WriteFile(path, ToString(root_cert_->der));
  RunResult r = Trust(root_, {"add", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("converted to PEM: " + path + "\n", 0), 0u) << r.out;
  EXPECT_EQ(ReadFile(path), root_cert_->pem);
}

// Debian's update-ca-certificates, or "" when it is not installed.
std::string UpdateCaCertificates() {
  for (const char* p :
       {"/usr/sbin/update-ca-certificates", "/sbin/update-ca-certificates",
        "/usr/bin/update-ca-certificates"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

TEST_F(TrustE2eTest, IsolatedRootsStayOutOfTheTlsBundle) {
  const std::string update = UpdateCaCertificates();
  if (update.empty()) {
    GTEST_SKIP() << "update-ca-certificates is not installed (Debian package "
                    "ca-certificates)";
  }
  const std::string certs = root_ + "/usr/share/ca-certificates";
  const std::string conf = root_ + "/etc/ca-certificates.conf";
  const std::string bundle = root_ + "/etc/ssl/certs/ca-certificates.crt";
  fs::create_directories(certs + "/mozilla");
  fs::create_directories(root_ + "/usr/local/share/ca-certificates");
  // A TLS root of the machine, so that every run writes a bundle.
  Issued tls = Must(signkit::MakeRoot(KeyType::kSm2, "E2E TLS Root", 52));
  WriteFile(certs + "/mozilla/TLS_Root.crt", tls.pem);
  // A root put there by hand and enabled as ca-certificates' configuration
  // step does for a new file under trust_new_crts=yes.
  WriteFile(DirIn(root_) + "hand.crt", other_cert_->pem);
  WriteFile(conf, "# test\nmozilla/TLS_Root.crt\ntolvex/certs/hand.crt\n");

  auto run_update = [&](const std::vector<std::string>& args) {
    RunResult u = e2e::Run(update, args);
    ASSERT_EQ(u.status, 0) << u.out << u.err;
  };
  const std::vector<std::string> update_args = {
      "--fresh",
      "--certsconf",
      conf,
      "--certsdir",
      certs,
      "--localcertsdir",
      root_ + "/usr/local/share/ca-certificates",
      "--etccertsdir",
      root_ + "/etc/ssl/certs",
      "--hooksdir",
      root_ + "/etc/ca-certificates/update.d"};
  // Without isolation the hand-put root is a TLS root.
  run_update(update_args);
  ASSERT_NE(ReadFile(bundle).find(other_cert_->pem), std::string::npos);
  ASSERT_NE(ReadFile(bundle).find(tls.pem), std::string::npos);

  WriteFile(root_ + "/a.pem", root_cert_->pem);
  RunResult add = Trust(root_, {"add", root_ + "/a.pem", "added"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_NE(add.out.find("kept out of ca-certificates: !tolvex/certs/"
                         "added.crt in " +
                         conf + "\n"),
            std::string::npos)
      << add.out;

  RunResult isolate = Trust(root_, {"isolate"});
  ASSERT_EQ(isolate.status, 0) << isolate.err;
  const std::string drop = "drop them from the TLS roots with: ";
  EXPECT_EQ(isolate.out,
            "kept out of ca-certificates: !tolvex/certs/hand.crt\n"
            "TLS root now: tolvex/certs/hand.crt (linked from " +
                root_ + "/etc/ssl/certs/hand.pem)\n" + drop +
                "update-ca-certificates --fresh --certsconf " + conf +
                " --certsdir " + certs + " --localcertsdir " + root_ +
                "/usr/local/share/ca-certificates --etccertsdir " + root_ +
                "/etc/ssl/certs --hooksdir " + root_ +
                "/etc/ca-certificates/update.d\n");
  EXPECT_EQ(ReadFile(conf),
            "# test\nmozilla/TLS_Root.crt\n!tolvex/certs/hand.crt\n"
            "!tolvex/certs/added.crt\n");

  // The call that isolate prints drops it.
  run_update(update_args);
  const std::string after = ReadFile(bundle);
  EXPECT_NE(after.find(tls.pem), std::string::npos);
  EXPECT_EQ(after.find(other_cert_->pem), std::string::npos);
  EXPECT_EQ(after.find(root_cert_->pem), std::string::npos);
  EXPECT_FALSE(fs::is_symlink(root_ + "/etc/ssl/certs/hand.pem"));

  // Both stay roots of the tool and are no TLS roots.
  RunResult list = Trust(root_, {"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string no = "  TLS root:   no (disabled in " + conf + ")\n";
  EXPECT_NE(list.out.find("added.crt: loaded\n"), std::string::npos);
  EXPECT_NE(list.out.find("hand.crt: loaded\n"), std::string::npos);
  size_t first = list.out.find(no);
  ASSERT_NE(first, std::string::npos) << list.out;
  EXPECT_NE(list.out.find(no, first + 1), std::string::npos) << list.out;

  // A second isolate changes nothing.
  RunResult again = Trust(root_, {"isolate"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "all 2 roots of " + DirIn(root_) +
                           " are kept out of ca-certificates\n");

  // remove takes the file and its line away.
  RunResult removed = Trust(root_, {"remove", "added"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(ReadFile(conf),
            "# test\nmozilla/TLS_Root.crt\n!tolvex/certs/hand.crt\n");
  EXPECT_FALSE(fs::exists(DirIn(root_) + "added.crt"));
}

}  // namespace
}  // namespace tolvex::e2e
