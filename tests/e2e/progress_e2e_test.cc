// End-to-end tests of the progress line: the tool with its output on a
// pseudo-terminal, signing against the local signing service and verifying
// a 64 MiB file. What the terminal finally shows must equal what the same
// run writes into a pipe, and without a terminal on standard error not one
// byte of progress may be written.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "expected_output.h"
#include "run_tool.h"
#include "service_process.h"
#include "signing_pki.h"
#include "terminal.h"

namespace tolvex::e2e {
namespace {

constexpr char kAppId[] = "e2e-app";
constexpr char kSecret[] = "e2e-secret-7f3a9c01d2";
constexpr size_t kSize = size_t{64} << 20;

// Elapsed seconds, the time stamps of attempt lines and libcurl's connect
// times depend on the clock; they read "T" here.
std::string Timeless(const std::string& text) {
  std::string out =
      std::regex_replace(text, std::regex("([Tt]ime: +)[0-9]+\r?\n"), "$1T\n");
  out = std::regex_replace(
      out, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}\\.[0-9]{6}"), "T");
  return std::regex_replace(out, std::regex("after [0-9]+ ms"), "after T ms");
}

class ProgressE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    no_terminal_ = new std::string();
    if (!PseudoTerminalAvailable(no_terminal_)) return;
    pki_ = new SigningPki(TrustDir());
    dir_ = new std::string(MakeTempDir());
    data_ = new std::string(Patterned(kSize));
    WriteFile(File(), *data_);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
    delete data_;
    delete no_terminal_;
    pki_ = nullptr;
    dir_ = nullptr;
    data_ = nullptr;
  }

  // Every test here needs a pseudo-terminal; where there is none (a
  // minimal root without /dev/pts), they are skipped, not failed.
  void SetUp() override {
    if (!no_terminal_->empty()) {
      GTEST_SKIP() << "no pseudo-terminal here (" << *no_terminal_
                   << "): the progress line cannot be watched";
    }
  }

  static std::string File() { return *dir_ + "/big.iso"; }

  // Starts the service; extra holds further options such as --fault NAME.
  void Start(const std::vector<std::string>& extra = {}) {
    WriteFile(*dir_ + "/service.yaml", pki_->ServiceYaml(kAppId, kSecret));
    service_ =
        std::make_unique<ServiceProcess>(*dir_ + "/service.yaml", *dir_, extra);
  }

  std::string Conf() {
    std::string path = *dir_ + "/client.yaml";
    WriteFile(path,
              "host: http://127.0.0.1:" + std::to_string(service_->port()) +
                  "\ncert: \"" + SigningPki::kRsaCert + "\"\nappid: " + kAppId +
                  "\nsecret: " + kSecret + "\n");
    return path;
  }

  // The options of a run with the given columns: a terminal that draws
  // control sequences, and no proxy between the tool and the service.
  static TerminalOptions Options(int columns) {
    TerminalOptions o;
    o.columns = columns;
    o.run.env["TERM"] = "xterm";
    o.run.unset_env = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    return o;
  }

  // The same run with both streams in one pipe instead of the terminal.
  static TerminalRun Piped(const std::vector<std::string>& args,
                           TerminalOptions o) {
    o.stdout_on_terminal = false;
    o.stderr_on_terminal = false;
    TerminalRun r = RunOnTerminal(TOLVEX_TOOL_PATH, args, o);
    EXPECT_EQ(r.terminal, "");
    return r;
  }

  // Checks that the terminal run drew frames of at most columns - 1
  // columns (80 for 0), among them one with label, and that its screen
  // equals the piped run's output.
  static void ExpectErasedProgress(const TerminalRun& on_terminal,
                                   const TerminalRun& piped, int columns,
                                   const std::string& label) {
    std::vector<std::string> frames = Frames(on_terminal.terminal);
    ASSERT_FALSE(frames.empty()) << on_terminal.terminal;
    const size_t max = static_cast<size_t>(columns > 0 ? columns : 80) - 1;
    bool labelled = false;
    for (const std::string& f : frames) {
      EXPECT_LE(f.size(), max) << f;
      EXPECT_NE(f.find('%'), std::string::npos) << f;
      labelled = labelled || f.starts_with(label);
    }
    if (columns == 0 || columns >= 80) {
      EXPECT_TRUE(labelled) << label;
    }
    EXPECT_EQ(Timeless(Screen(on_terminal.terminal, columns)),
              Timeless(Screen(piped.piped, columns)));
    EXPECT_EQ(on_terminal.status, piped.status);
  }

  static SigningPki* pki_;
  static std::string* no_terminal_;  // why there is no terminal; "" if any
  static std::string* dir_;
  static std::string* data_;
  std::unique_ptr<ServiceProcess> service_;
};

SigningPki* ProgressE2eTest::pki_ = nullptr;
std::string* ProgressE2eTest::no_terminal_ = nullptr;
std::string* ProgressE2eTest::dir_ = nullptr;
std::string* ProgressE2eTest::data_ = nullptr;

TEST_F(ProgressE2eTest, SigningAndVerifyingShowProgressThenTheUsualLines) {
  Start();
  const std::vector<std::string> args = {"-f",   File(), "--conf",
                                         Conf(), "-s",   File() + "_sign"};
  TerminalRun piped = Piped(args, Options(80));
  const std::string chunk =
      DigestLines(File(), ChunkSha256(*data_), kSize, "[digestChunk]:");
  EXPECT_EQ(Timeless(piped.piped),
            DigestLines(File(), Sha256(*data_), kSize) + chunk +
                "这里吗\n是这里\nall time: T\nchunkTime:  T\n" + chunk +
                "verify time: T\nall time: T\n");
  EXPECT_EQ(piped.status, 0);

  TerminalRun r = RunOnTerminal(TOLVEX_TOOL_PATH, args, Options(80));
  ExpectErasedProgress(r, piped, 80, "hashing (both digests)  ");
  // The verification run draws its own line after the signing run's lines.
  const size_t signed_at = r.terminal.find("all time:");
  ASSERT_NE(signed_at, std::string::npos);
  EXPECT_NE(r.terminal.find("\rhashing (both digests)  "), std::string::npos);
  EXPECT_LT(r.terminal.find("\rhashing (both digests)  "), signed_at);
  EXPECT_NE(r.terminal.find("\rhashing (chunk digest)  ", signed_at),
            std::string::npos);
}

TEST_F(ProgressE2eTest, NarrowAndUnknownWidthsNeverWrap) {
  Start();
  ASSERT_EQ(RunTool({"-f", File(), "--conf", Conf()}, Options(80).run).status,
            0);
  service_.reset();
  const std::vector<std::string> args = {"-f", File(), "-s", File() + "_sign"};
  for (int columns : {20, 0, 200}) {
    SCOPED_TRACE(columns);
    TerminalRun piped = Piped(args, Options(columns));
    EXPECT_EQ(piped.status, 0) << piped.piped;
    TerminalRun r = RunOnTerminal(TOLVEX_TOOL_PATH, args, Options(columns));
    ExpectErasedProgress(r, piped, columns, "hashing (chunk digest)  ");
  }
}

TEST_F(ProgressE2eTest, TolvexIsoVerifyShowsTheSameProgressBeforeItsVerdict) {
  Start();
  ASSERT_EQ(RunTool({"-f", File(), "--conf", Conf()}, Options(80).run).status,
            0);
  service_.reset();
  const std::vector<std::string> args = {File()};
  TerminalOptions o = Options(80);
  o.stdout_on_terminal = false;
  o.stderr_on_terminal = false;
  TerminalRun piped = RunOnTerminal(TOLVEX_VERIFY_TOOL_PATH, args, o);
  EXPECT_EQ(piped.status, 0) << piped.piped;
  EXPECT_TRUE(piped.piped.starts_with(File() + ": good signature by "))
      << piped.piped;
  TerminalRun r = RunOnTerminal(TOLVEX_VERIFY_TOOL_PATH, args, Options(80));
  ExpectErasedProgress(r, piped, 80, "hashing (chunk digest)  ");
}

TEST_F(ProgressE2eTest, NotOneByteOfProgressWithoutATerminalOnStandardError) {
  Start();
  const std::vector<std::string> args = {"-f",   File(), "--conf",
                                         Conf(), "-s",   File() + "_sign"};
  TerminalRun piped = Piped(args, Options(80));
  ASSERT_EQ(piped.status, 0) << piped.piped;

  // Standard output on the terminal, standard error into a pipe.
  TerminalOptions o = Options(80);
  o.stderr_on_terminal = false;
  TerminalRun r = RunOnTerminal(TOLVEX_TOOL_PATH, args, o);
  EXPECT_EQ(r.piped, "");
  EXPECT_EQ(Timeless(Screen(r.terminal, 0)), Timeless(Screen(piped.piped, 0)));
  EXPECT_EQ(r.terminal.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.status, 0);

  // Standard error into a file.
  o.stderr_file = *dir_ + "/stderr";
  r = RunOnTerminal(TOLVEX_TOOL_PATH, args, o);
  EXPECT_EQ(ReadFile(o.stderr_file), "");
  EXPECT_EQ(r.terminal.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.status, 0);

  // A terminal that cannot draw in place.
  o = Options(80);
  o.run.env["TERM"] = "dumb";
  r = RunOnTerminal(TOLVEX_TOOL_PATH, args, o);
  EXPECT_EQ(r.terminal.find('\x1b'), std::string::npos);
  EXPECT_EQ(Timeless(Screen(r.terminal, 0)), Timeless(Screen(piped.piped, 0)));
  EXPECT_EQ(r.status, 0);
}

TEST_F(ProgressE2eTest, ATerminalClosedWhileDrawingChangesNothingElse) {
  Start();
  const std::vector<std::string> args = {"-f",   File(), "--conf",
                                         Conf(), "-s",   File() + "_sign"};
  TerminalOptions o = Options(80);
  o.stdout_on_terminal = false;
  TerminalRun piped = Piped(args, o);
  ASSERT_EQ(piped.status, 0) << piped.piped;

  // Standard output into the pipe, standard error on a terminal that goes
  // away after the first frame: later frames and erasures fail with EIO.
  o.hang_up_after = "hashing (both digests)";
  TerminalRun r = RunOnTerminal(TOLVEX_TOOL_PATH, args, o);
  EXPECT_TRUE(r.hung_up) << r.terminal;
  EXPECT_EQ(Timeless(r.piped), Timeless(piped.piped));
  EXPECT_EQ(r.status, 0);
}

TEST_F(ProgressE2eTest, WaitsBetweenAttemptsShowOnTheTerminal) {
  Start({"--fault", "refuse"});
  WriteFile(*dir_ + "/small.iso", "small");
  const std::vector<std::string> args = {"-f", *dir_ + "/small.iso", "--conf",
                                         Conf()};
  TerminalRun piped = Piped(args, Options(80));
  EXPECT_EQ(piped.status, 255);
  TerminalRun r = RunOnTerminal(TOLVEX_TOOL_PATH, args, Options(80));
  std::vector<std::string> frames = Frames(r.terminal);
  ASSERT_EQ(frames.size(), 5u) << r.terminal;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(std::regex_match(
        frames[i], std::regex("waiting [0-9]+\\.[0-9] s for attempt " +
                              std::to_string(i + 2) + " of 6")))
        << frames[i];
  }
  // Compared unwrapped: the attempt lines carry times in milliseconds whose
  // number of digits moves the places where an 80-column screen wraps.
  EXPECT_EQ(Timeless(Screen(r.terminal, 0)), Timeless(Screen(piped.piped, 0)));
  EXPECT_EQ(r.status, 255);
}

}  // namespace
}  // namespace tolvex::e2e
