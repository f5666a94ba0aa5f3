// End-to-end runs of tolvex-iso-trust inside temporary roots (--root), and
// of Debian's update-ca-certificates pointed at the same roots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "published_signers.h"
#include "run_tool.h"
#include "testkit/test_pki.h"

// RunInterrupted passes this process's environment to the child unchanged.
extern char** environ;

namespace tolvex::e2e {
namespace {

namespace fs = std::filesystem;
using testkit::Issued;
using testkit::KeyType;

// The trusted directory below a root, as the command computes it.
std::string DirIn(const std::string& root) {
  // The macro is appended straight after root, and tests append file names to the result with no
  // separator. The macro must therefore begin and end with '/'; tests drop the last character to
  // get the bare directory path.
  return root + TOLVEX_RELEASE_TRUST_DIR;
}

// Whether ca-certificates reads the compiled trusted directory.
bool UnderCaCertificates() {
  // rfind with position 0 can only match at the start, so this is a starts-with test.
  return std::string(TOLVEX_RELEASE_TRUST_DIR)
             .rfind("/usr/share/ca-certificates/", 0) == 0;
}

// For example, Trust("/tmp/x", {"list"}) runs the tool with "--root /tmp/x list", with a 30-second
// limit.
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
  // Once for every suite of this fixture and those derived from it.
  static void SetUpTestSuite() {
    // TrustRacesTest derives from this fixture, so its suite runs this setup as well. The guard
    // keeps both suites on the same two roots for the rest of the process.
    if (root_cert_ != nullptr) return;
    root_cert_ =
        new Issued(Must(testkit::MakeRoot(KeyType::kSm2, "E2E Root A", 50)));
    other_cert_ =
        new Issued(Must(testkit::MakeRoot(KeyType::kSm2, "E2E Root B", 51)));
  }
  void SetUp() override {
    // Each test gets a fresh root holding the trusted directory and etc/ssl/certs but no
    // ca-certificates.conf, so ca-certificates starts out not configured.
    root_ = MakeTempDir();
    fs::create_directories(DirIn(root_));
    fs::create_directories(root_ + "/etc/ssl/certs");
  }

  // Shared by every test of both suites, which only read them.
  static Issued* root_cert_;
  static Issued* other_cert_;
  std::string root_;
};
Issued* TrustE2eTest::root_cert_ = nullptr;
Issued* TrustE2eTest::other_cert_ = nullptr;

TEST_F(TrustE2eTest, ListShowsEveryEntryAsTheToolSeesIt) {
  const std::string dir = DirIn(root_);
  // Links are taken inside the root, as the tool installed there reads them.
  fs::create_directories(root_ + "/elsewhere");
  // The target lies inside the root but outside the trusted directory. The absolute link at
  // f-link.crt resolves to it only when read relative to the root.
  WriteFile(root_ + "/elsewhere/target.pem", other_cert_->pem);
  WriteFile(dir + "/a-good.crt", root_cert_->pem);
  WriteFile(dir + "/b-der.crt", ToString(root_cert_->der));
  WriteFile(dir + "/c-root.pem", root_cert_->pem);
  WriteFile(dir + "/d-root.CRT", root_cert_->pem);
  fs::create_directory(dir + "/e-dir.crt");
  ASSERT_EQ(symlink("/elsewhere/target.pem", (dir + "/f-link.crt").c_str()), 0);
  // The PEM plus 2 MiB of newlines takes the file over the 1048576-byte limit the output reports.
  WriteFile(dir + "/g-huge.crt",
            root_cert_->pem + std::string(2 * 1048576, '\n'));
  // A FIFO is not a regular file and must be reported as such. Opening it for reading would block
  // until a writer appears.
  ASSERT_EQ(mkfifo((dir + "/h-fifo.crt").c_str(), 0644), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir + "/i-zero.crt").c_str()), 0);

  RunResult r = Trust(root_, {"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Two entries load (a-good.crt, and f-link.crt through its link); the other seven are skipped.
  // The second line depends on whether the compiled directory lies under ca-certificates' tree.
  const std::vector<std::string> expected = {
      "directory: " + dir,
      UnderCaCertificates()
          ? "ca-certificates: not configured (no " + root_ +
                "/etc/ca-certificates.conf)"
          : "ca-certificates: not concerned (the directory is outside "
            "/usr/share/ca-certificates/)",
      "a-good.crt: loaded",
      "b-der.crt: skipped: no PEM block (holds a DER certificate: convert "
      "it with tolvex-iso-trust add " +
          dir + "b-der.crt)",
      "c-root.pem: skipped: not a .crt file (holds a certificate: install it "
      "with tolvex-iso-trust add " +
          dir + "c-root.pem)",
      "d-root.CRT: skipped: not a .crt file (holds a certificate: install it "
      "with tolvex-iso-trust add " +
          dir + "d-root.CRT)",
      "e-dir.crt: skipped: a directory",
      "f-link.crt: loaded",
      "g-huge.crt: skipped: too large (over 1048576 bytes)",
      "h-fifo.crt: skipped: not a regular file",
      // The root's own /dev/zero, which it lacks.
      "i-zero.crt: skipped: unreadable (no such file or directory)",
      "2 loaded, 7 skipped",
  };
  EXPECT_EQ(HeadLines(r.out), expected) << r.out;
  // Every certificate shown carries its fields.
  EXPECT_NE(r.out.find("  subject:    CN=E2E Root A\n"), std::string::npos);
  // Root B is reached only through f-link.crt, so this line shows the link was followed inside the
  // root.
  EXPECT_NE(r.out.find("  subject:    CN=E2E Root B\n"), std::string::npos);
  EXPECT_NE(r.out.find("  key:        SM2\n"), std::string::npos);
  EXPECT_NE(r.out.find("  CA:         yes\n"), std::string::npos);
  if (UnderCaCertificates()) {
    EXPECT_NE(r.out.find("  TLS root:   no\n"), std::string::npos);
    // Without ca-certificates' configuration isolate creates one, so that
    // ca-certificates installed later keeps these roots out.
    RunResult isolate = Trust(root_, {"isolate"});
    EXPECT_EQ(isolate.status, 0) << isolate.err;
    const std::string conf = root_ + "/etc/ca-certificates.conf";
    std::string expected = "created " + conf +
                           " (ca-certificates keeps its lines when it is "
                           "installed)\n";
    std::string lines;
    // These are the six names that end in ".crt" and are not directories. Isolate gives each one a
    // "!" line even when list skipped it, while c-root.pem, d-root.CRT and e-dir.crt get none.
    for (const char* name :
         {"a-good", "b-der", "f-link", "g-huge", "h-fifo", "i-zero"}) {
      expected += std::string("kept out of ca-certificates: !tolvex/certs/") +
                  name + ".crt\n";
      lines += std::string("!tolvex/certs/") + name + ".crt\n";
    }
    EXPECT_EQ(isolate.out, expected);
    // The created configuration holds only the "!" lines, with no header.
    EXPECT_EQ(ReadFile(conf), lines);
    // An empty directory and no configuration: nothing to do, with success,
    // as the package runs it on every machine.
    const std::string empty = MakeTempDir();
    fs::create_directories(DirIn(empty));
    RunResult none = Trust(empty, {"isolate"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, "ca-certificates is not configured (no " + empty +
                            "/etc/ca-certificates.conf): nothing to "
                            "isolate\n");
  }
}

// Covers a missing trusted directory, a path that exists but is not a directory, input that is not
// a certificate, and an unknown command.
TEST_F(TrustE2eTest, MissingDirectoryAndBadInput) {
  fs::remove(DirIn(root_));
  // No directory trusts no root: reported, not a failure.
  RunResult list = Trust(root_, {"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  EXPECT_TRUE(list.out.starts_with("directory: " + DirIn(root_) +
                                   " (does not exist: no root is trusted)\n"))
      << list.out;
  EXPECT_TRUE(list.out.ends_with("\n0 loaded, 0 skipped\n")) << list.out;
  // A directory that exists but cannot be listed still fails.
  WriteFile(DirIn(root_).substr(0, DirIn(root_).size() - 1), "a file\n");
  RunResult not_dir = Trust(root_, {"list"});
  EXPECT_EQ(not_dir.status, 1);
  EXPECT_TRUE(not_dir.err.starts_with(
      "tolvex-iso-trust: cannot list the trusted directory " + DirIn(root_)))
      << not_dir.err;
  // Removes that file, so isolate below sees a directory that does not exist.
  fs::remove(DirIn(root_).substr(0, DirIn(root_).size() - 1));
  if (UnderCaCertificates()) {
    RunResult isolate = Trust(root_, {"isolate"});
    EXPECT_EQ(isolate.status, 0) << isolate.err;
    EXPECT_EQ(isolate.out,
              "nothing to isolate: " + DirIn(root_) + " does not exist\n");
  }

  WriteFile(root_ + "/junk.txt", "no certificate here\n");
  RunResult junk = Trust(root_, {"add", root_ + "/junk.txt"});
  EXPECT_EQ(junk.status, 1);
  // rfind at position 0 is a starts-with check. The reason in parentheses is left unchecked.
  EXPECT_EQ(junk.err.rfind("tolvex-iso-trust: " + root_ +
                               "/junk.txt: not a certificate that "
                               "tolvex-iso-sign accepts (",
                           0),
            0u)
      << junk.err;
  EXPECT_FALSE(fs::exists(DirIn(root_) + "junk.crt"));

  RunResult usage = Trust(root_, {"frobnicate"});
  // An unknown command exits with 2, unlike the failures above, and writes nothing to standard
  // output.
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.out, "");
}

TEST_F(TrustE2eTest, ConvertsADerRootInPlace) {
  // The DER file already sits in the trusted directory, so add converts it where it lies.
  const std::string path = DirIn(root_) + "r.crt";
  WriteFile(path, ToString(root_cert_->der));
  RunResult r = Trust(root_, {"add", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("converted to PEM: " + path + "\n", 0), 0u) << r.out;
  // After conversion the file's bytes equal the root's PEM exactly.
  EXPECT_EQ(ReadFile(path), root_cert_->pem);
}

// Debian's update-ca-certificates, or "" when it is not installed.
std::string UpdateCaCertificates() {
  // Returns the first of these paths that is executable.
  for (const char* p :
       {"/usr/sbin/update-ca-certificates", "/sbin/update-ca-certificates",
        "/usr/bin/update-ca-certificates"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

TEST_F(TrustE2eTest, IsolatedRootsStayOutOfTheTlsBundle) {
  if (!UnderCaCertificates()) {
    GTEST_SKIP() << "the trusted directory " << TOLVEX_RELEASE_TRUST_DIR
                 << " lies outside ca-certificates' tree";
  }
  const std::string update = UpdateCaCertificates();
  if (update.empty()) {
    GTEST_SKIP() << "update-ca-certificates is not installed (Debian package "
                    "ca-certificates)";
  }
  // Mirrors ca-certificates' layout under root_, so that update-ca-certificates, given the
  // arguments below, never touches the machine's own files.
  const std::string certs = root_ + "/usr/share/ca-certificates";
  const std::string conf = root_ + "/etc/ca-certificates.conf";
  const std::string bundle = root_ + "/etc/ssl/certs/ca-certificates.crt";
  fs::create_directories(certs + "/mozilla");
  fs::create_directories(root_ + "/usr/local/share/ca-certificates");
  // A TLS root of the machine, so that every run writes a bundle.
  Issued tls = Must(testkit::MakeRoot(KeyType::kSm2, "E2E TLS Root", 52));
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
  // The baseline before any isolation: the hand-placed root is a TLS root.
  ASSERT_NE(ReadFile(bundle).find(other_cert_->pem), std::string::npos);
  ASSERT_NE(ReadFile(bundle).find(tls.pem), std::string::npos);

  WriteFile(root_ + "/a.pem", root_cert_->pem);
  // add names the installed file added.crt and already writes its "!" line, so the isolate below
  // reports only hand.crt.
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
  // The first update left a hand.pem link in etc/ssl/certs, so isolate reports it and prints the
  // update-ca-certificates call that would rebuild the bundle.
  EXPECT_EQ(isolate.out,
            "kept out of ca-certificates: !tolvex/certs/hand.crt\n"
            "TLS root now: tolvex/certs/hand.crt (linked from " +
                root_ + "/etc/ssl/certs/hand.pem)\n" + drop +
                "update-ca-certificates --fresh --certsconf " + conf +
                " --certsdir " + certs + " --localcertsdir " + root_ +
                "/usr/local/share/ca-certificates --etccertsdir " + root_ +
                "/etc/ssl/certs --hooksdir " + root_ +
                "/etc/ca-certificates/update.d\n");
  // hand.crt's enabled line is turned into a "!" line in place, and added.crt's line sits at the
  // end.
  EXPECT_EQ(ReadFile(conf),
            "# test\nmozilla/TLS_Root.crt\n!tolvex/certs/hand.crt\n"
            "!tolvex/certs/added.crt\n");

  // The call that isolate prints drops it.
  run_update(update_args);
  const std::string after = ReadFile(bundle);
  EXPECT_NE(after.find(tls.pem), std::string::npos);
  EXPECT_EQ(after.find(other_cert_->pem), std::string::npos);
  EXPECT_EQ(after.find(root_cert_->pem), std::string::npos);
  // The rebuild removed the link to the now-disabled root.
  EXPECT_FALSE(fs::is_symlink(root_ + "/etc/ssl/certs/hand.pem"));

  // Both stay roots of the tool and are no TLS roots.
  RunResult list = Trust(root_, {"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string no = "  TLS root:   no (disabled in " + conf + ")\n";
  EXPECT_NE(list.out.find("added.crt: loaded\n"), std::string::npos);
  EXPECT_NE(list.out.find("hand.crt: loaded\n"), std::string::npos);
  // Searching again from first + 1 checks that the "disabled" line appears twice, once for each
  // root.
  size_t first = list.out.find(no);
  ASSERT_NE(first, std::string::npos) << list.out;
  EXPECT_NE(list.out.find(no, first + 1), std::string::npos) << list.out;

  // A second isolate changes nothing.
  RunResult again = Trust(root_, {"isolate"});
  EXPECT_EQ(again.status, 0);
  // Both roots already have their lines, so the second run only reports the count.
  EXPECT_EQ(again.out, "all 2 roots of " + DirIn(root_) +
                           " are kept out of ca-certificates\n");

  // remove takes the file and its line away.
  RunResult removed = Trust(root_, {"remove", "added"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(ReadFile(conf),
            "# test\nmozilla/TLS_Root.crt\n!tolvex/certs/hand.crt\n");
  EXPECT_FALSE(fs::exists(DirIn(root_) + "added.crt"));
}

// The lines of text, without their line breaks.
std::set<std::string> LineSet(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// Starts the trust command inside root with args, sends it sig after delay
// and waits for its end.
void RunInterrupted(const std::string& root, std::vector<std::string> args,
                    int sig, std::chrono::microseconds delay) {
  // argv[0] is the tool's path, and posix_spawn also runs it from that path with no PATH search.
  args.insert(args.begin(), {TOLVEX_TRUST_TOOL_PATH, "--root", root});
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the spawn and the wait.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // All three standard streams go to /dev/null, so the interrupted run neither waits for input nor
  // writes into the test's output.
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0);
  std::this_thread::sleep_for(delay);
  // The signal may arrive after the run has already finished, in which case it changes nothing.
  // waitpid reaps the child either way, and its status is not checked.
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
}

class TrustRacesTest : public TrustE2eTest {
 protected:
  // Root n of a set of distinct roots, written as ROOT/in/rN.pem.
  std::string Input(int n) {
    const std::string path = root_ + "/in/r" + std::to_string(n) + ".pem";
    // Each input is created only on first use, so later calls return the existing file without
    // making a new root.
    if (!fs::exists(path)) {
      fs::create_directories(root_ + "/in");
      Issued r = Must(testkit::MakeRoot(
          KeyType::kSm2, "E2E Race Root " + std::to_string(n), 60 + n % 8));
      WriteFile(path, r.pem);
    }
    return path;
  }
  // Every *.crt of the trusted directory has its "!" line.
  void ExpectEveryRootKeptOut(const std::string& when) {
    const std::set<std::string> lines =
        LineSet(ReadFile(root_ + "/etc/ca-certificates.conf"));
    for (const auto& e : fs::directory_iterator(DirIn(root_))) {
      const std::string name = e.path().filename().string();
      // Only names ending in ".crt" need a line; shorter names are skipped before substr could
      // fail.
      if (name.size() < 4 || name.substr(name.size() - 4) != ".crt") continue;
      EXPECT_EQ(lines.count("!tolvex/certs/" + name), 1u)
          << name << " has no line " << when;
    }
  }
  // The hidden names (temporary files) of a directory.
  std::vector<std::string> Hidden(const std::string& dir) {
    std::vector<std::string> hidden;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      // Directory entries never have empty names, so name[0] exists.
      if (name[0] == '.') hidden.push_back(name);
    }
    return hidden;
  }
};

TEST_F(TrustRacesTest, ConcurrentRunsKeepEveryRootAndLine) {
  if (!UnderCaCertificates()) GTEST_SKIP() << "no ca-certificates lines";
  WriteFile(root_ + "/etc/ca-certificates.conf", "# head\nmozilla/A.crt\n");
  WriteFile(DirIn(root_) + "hand.crt", other_cert_->pem);
  constexpr int kRuns = 8;
  // Creates every input before the threads start, so the concurrent calls to Input only find files
  // that already exist.
  for (int i = 0; i < kRuns; ++i) Input(i);
  // Eight add runs and two isolate runs go at once, and each thread writes only its own slot.
  std::vector<RunResult> results(kRuns + 2);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      results[i] = Trust(root_, {"add", Input(i), "r" + std::to_string(i)});
    });
  }
  for (int i = kRuns; i < kRuns + 2; ++i) {
    threads.emplace_back([&, i] { results[i] = Trust(root_, {"isolate"}); });
  }
  for (std::thread& t : threads) t.join();
  for (const RunResult& r : results) EXPECT_EQ(r.status, 0) << r.err;

  const std::set<std::string> lines =
      LineSet(ReadFile(root_ + "/etc/ca-certificates.conf"));
  // 8 r lines, the hand.crt line, "# head" and "mozilla/A.crt" make 11 distinct lines. A lost
  // update would leave fewer.
  EXPECT_EQ(lines.size(), kRuns + 3u)
      << ReadFile(root_ + "/etc/ca-certificates.conf");
  EXPECT_EQ(lines.count("mozilla/A.crt"), 1u);
  EXPECT_EQ(lines.count("!tolvex/certs/hand.crt"), 1u);
  for (int i = 0; i < kRuns; ++i) {
    const std::string name = "r" + std::to_string(i) + ".crt";
    EXPECT_EQ(lines.count("!tolvex/certs/" + name), 1u) << name;
    EXPECT_TRUE(fs::exists(DirIn(root_) + name)) << name;
  }
  // No run may leave a hidden temporary file behind in the trusted directory or in etc.
  EXPECT_EQ(Hidden(DirIn(root_)), std::vector<std::string>{});
  EXPECT_EQ(Hidden(root_ + "/etc"), std::vector<std::string>{});
}

TEST_F(TrustRacesTest, InterruptedRunsNeverLeaveARootWithoutItsLine) {
  if (!UnderCaCertificates()) GTEST_SKIP() << "no ca-certificates lines";
  WriteFile(root_ + "/etc/ca-certificates.conf", "mozilla/A.crt\n");
  // Delays spread over a run's few milliseconds, so that some signals land
  // between the writes of one add.
  for (int i = 0; i < 48; ++i) {
    // Even i is sent SIGKILL and odd i SIGTERM. The delay 250 * (i / 2) microseconds runs from 0
    // for i 0 and 1 up to 5750 for i 46 and 47.
    const int sig = i % 2 == 0 ? SIGKILL : SIGTERM;
    // The eight inputs are reused, but each run installs under a new name, k0 to k47.
    RunInterrupted(root_, {"add", Input(i % 8), "k" + std::to_string(i)}, sig,
                   std::chrono::microseconds(250 * (i / 2)));
    ExpectEveryRootKeptOut("after a signal at " +
                           std::to_string(250 * (i / 2)) + " us");
    // Only after SIGTERM must no temporary file remain.
    if (sig == SIGTERM) {
      EXPECT_EQ(Hidden(DirIn(root_)), std::vector<std::string>{}) << i;
      EXPECT_EQ(Hidden(root_ + "/etc"), std::vector<std::string>{}) << i;
    }
    // A killed run may leave its temporary files; the next runs go on.
    for (const std::string& dir : {DirIn(root_), root_ + "/etc/"}) {
      for (const std::string& h : Hidden(dir)) fs::remove(dir + h);
    }
  }
}

TEST_F(TrustE2eTest, AddedBeforeCaCertificatesStaysOutOfTheTlsBundle) {
  if (!UnderCaCertificates()) GTEST_SKIP() << "no ca-certificates lines";
  const std::string conf = root_ + "/etc/ca-certificates.conf";
  WriteFile(root_ + "/a.pem", root_cert_->pem);
  // Adding before ca-certificates.conf exists creates it holding only the new "!" line.
  RunResult add = Trust(root_, {"add", root_ + "/a.pem", "early"});
  ASSERT_EQ(add.status, 0) << add.err;
  EXPECT_NE(add.out.find("created " + conf +
                         " (ca-certificates keeps its lines when it is "
                         "installed)\nkept out of ca-certificates: "
                         "!tolvex/certs/early.crt in " +
                         conf + "\n"),
            std::string::npos)
      << add.out;
  EXPECT_EQ(ReadFile(conf), "!tolvex/certs/early.crt\n");
  struct stat st;
  ASSERT_EQ(stat(conf.c_str(), &st), 0);
  // The created file must be mode 0644.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  const std::string update = UpdateCaCertificates();
  if (update.empty()) {
    GTEST_SKIP() << "update-ca-certificates is not installed (Debian package "
                    "ca-certificates)";
  }
  // ca-certificates installed later keeps the line and adds its own roots.
  const std::string certs = root_ + "/usr/share/ca-certificates";
  fs::create_directories(certs + "/mozilla");
  fs::create_directories(root_ + "/usr/local/share/ca-certificates");
  Issued tls = Must(testkit::MakeRoot(KeyType::kSm2, "E2E TLS Root", 52));
  WriteFile(certs + "/mozilla/TLS_Root.crt", tls.pem);
  // Appends the TLS root's line, as a later install of ca-certificates would.
  WriteFile(conf, ReadFile(conf) + "mozilla/TLS_Root.crt\n");
  RunResult u = e2e::Run(
      update, {"--fresh", "--certsconf", conf, "--certsdir", certs,
               "--localcertsdir", root_ + "/usr/local/share/ca-certificates",
               "--etccertsdir", root_ + "/etc/ssl/certs", "--hooksdir",
               root_ + "/etc/ca-certificates/update.d"});
  ASSERT_EQ(u.status, 0) << u.out << u.err;
  const std::string bundle =
      ReadFile(root_ + "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_NE(bundle.find(tls.pem), std::string::npos);
  EXPECT_EQ(bundle.find(root_cert_->pem), std::string::npos);
}

TEST_F(TrustE2eTest, NamesWithControlCharactersAreSkipped) {
  if (!UnderCaCertificates()) GTEST_SKIP() << "no ca-certificates lines";
  const std::string conf = root_ + "/etc/ca-certificates.conf";
  const std::string dir = DirIn(root_);
  WriteFile(conf, "mozilla/A.crt\n");
  // The newline is part of the file name. Written unescaped into the configuration, it would split
  // its line in two, and the second half would be a line without "!".
  WriteFile(dir + "evil.crt\nEnabledByInjection.crt", root_cert_->pem);
  WriteFile(dir + "good.crt", other_cert_->pem);
  const std::string skipped = "tolvex-iso-trust: \"" + dir +
                              "evil.crt\\nEnabledByInjection.crt\": skipped: "
                              "its name holds a control character\n";
  RunResult first = Trust(root_, {"isolate"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, skipped);
  // Only good.crt gets a line. The other name is reported on standard error and the run still
  // succeeds.
  EXPECT_EQ(first.out, "kept out of ca-certificates: !tolvex/certs/good.crt\n");
  EXPECT_EQ(ReadFile(conf), "mozilla/A.crt\n!tolvex/certs/good.crt\n");
  RunResult again = Trust(root_, {"isolate"});
  EXPECT_EQ(again.err, skipped);
  EXPECT_EQ(again.out,
            "all 1 roots of " + dir + " are kept out of ca-certificates\n");
  EXPECT_EQ(ReadFile(conf), "mozilla/A.crt\n!tolvex/certs/good.crt\n");

  RunResult list = Trust(root_, {"list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.err, skipped);
  // list loads the file and shows the newline in its name escaped as \0A.
  EXPECT_NE(list.out.find("evil.crt\\0AEnabledByInjection.crt: loaded\n"),
            std::string::npos)
      << list.out;
  RunResult remove =
      Trust(root_, {"remove", "evil.crt\nEnabledByInjection.crt"});
  EXPECT_EQ(remove.status, 1);
  // The rejected name is quoted without its ".crt".
  EXPECT_EQ(remove.err,
            "tolvex-iso-trust: invalid name "
            "\"evil.crt\\nEnabledByInjection\": a name may not hold a "
            "control character\n");
  // The refused remove leaves the file in place.
  EXPECT_TRUE(fs::exists(dir + "evil.crt\nEnabledByInjection.crt"));
}

TEST_F(TrustE2eTest, LinksInsideTheRootNeverLeadOut) {
  if (!UnderCaCertificates()) GTEST_SKIP() << "no ca-certificates lines";
  const std::string outside = MakeTempDir();
  WriteFile(outside + "/ca-certificates.conf", "outside\n");
  WriteFile(root_ + "/a.pem", root_cert_->pem);
  const std::string conf = root_ + "/etc/ca-certificates.conf";
  const std::string dir = DirIn(root_);

  // An absolute link is read inside the root, where its target is missing.
  ASSERT_EQ(symlink((outside + "/ca-certificates.conf").c_str(), conf.c_str()),
            0);
  RunResult add = Trust(root_, {"add", root_ + "/a.pem", "r"});
  EXPECT_EQ(add.status, 1);
  EXPECT_EQ(add.out, "");
  // The failed update of the configuration also stops the root from being installed.
  EXPECT_EQ(add.err, "tolvex-iso-trust: cannot update " + conf + ": open " +
                         root_ + outside + ": no such file or directory (" +
                         dir + "r.crt not added)\n");
  EXPECT_FALSE(fs::exists(dir + "r.crt"));

  // A relative link inside the root is followed and kept.
  fs::remove(conf);
  fs::create_directories(root_ + "/srv");
  WriteFile(root_ + "/srv/ca.conf", "mozilla/A.crt\n");
  // The relative link stays inside the root, so the tool writes through it.
  ASSERT_EQ(symlink("../srv/ca.conf", conf.c_str()), 0);
  add = Trust(root_, {"add", root_ + "/a.pem", "r"});
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(ReadFile(root_ + "/srv/ca.conf"),
            "mozilla/A.crt\n!tolvex/certs/r.crt\n");
  // The write goes through the link and leaves it in place.
  EXPECT_TRUE(fs::is_symlink(conf));

  // A linked etc, and a linked trusted directory, both pointing at the
  // directory outside by its path on this machine.
  const std::string other = MakeTempDir();
  // A linked etc pointing outside makes add fail with no such file or directory.
  ASSERT_EQ(symlink(outside.c_str(), (other + "/etc").c_str()), 0);
  RunResult linked_etc = Trust(other, {"add", root_ + "/a.pem", "r"});
  EXPECT_EQ(linked_etc.status, 1);
  EXPECT_EQ(linked_etc.err, "tolvex-iso-trust: cannot create " + other +
                                "/etc: no such file or directory\n");
  fs::remove(other + "/etc");
  std::string trusted = DirIn(other);
  // DirIn ends in '/', and the link must be created at the bare directory path.
  trusted.pop_back();  // the trailing slash
  fs::create_directories(fs::path(trusted).parent_path());
  ASSERT_EQ(symlink(outside.c_str(), trusted.c_str()), 0);
  RunResult linked_dir = Trust(other, {"add", root_ + "/a.pem", "r"});
  EXPECT_EQ(linked_dir.status, 1);
  EXPECT_EQ(linked_dir.err,
            "tolvex-iso-trust: cannot create the trusted directory " +
                DirIn(other) + ": no such file or directory\n");

  // Nothing outside was touched.
  std::vector<std::string> names;
  // The outside directory must still hold exactly its one original file, with the same content.
  for (const auto& e : fs::directory_iterator(outside)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"ca-certificates.conf"});
  EXPECT_EQ(ReadFile(outside + "/ca-certificates.conf"), "outside\n");
}

}  // namespace
}  // namespace tolvex::e2e
