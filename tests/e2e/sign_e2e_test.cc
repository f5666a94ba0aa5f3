// End-to-end tests of the signing run: the tool against the local signing
// service, started in the background for each test, normally or with one of
// its fault modes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "expected_output.h"
#include "run_tool.h"
#include "service_process.h"
#include "signing_pki.h"
#include "testkit/testing.h"

namespace tolvex::e2e {
namespace {

using testkit::Lines;

constexpr char kAppId[] = "e2e-app";
constexpr char kSecret[] = "e2e-secret-7f3a9c01d2";

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class SignE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new SigningPki(TrustDir()); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    dir_ = MakeTempDir();
    std::string service = pki_->ServiceYaml(kAppId, kSecret);
    if (tls_) service += pki_->TlsYaml(dir_);
    WriteFile(dir_ + "/service.yaml", service);
  }

  // Starts the service; extra holds further options such as --fault NAME.
  void Start(const std::vector<std::string>& extra = {}) {
    service_ =
        std::make_unique<ServiceProcess>(dir_ + "/service.yaml", dir_, extra);
  }

  // A client configuration for the running service and the given signer.
  std::string Conf(const std::string& cert = SigningPki::kRsaCert,
                   const std::string& secret = kSecret) {
    std::string host = std::string(tls_ ? "https" : "http") +
                       "://127.0.0.1:" + std::to_string(service_->port());
    std::string path = dir_ + "/client-" + cert + ".yaml";
    WriteFile(path, "host: " + host + "\ncert: \"" + cert +
                        "\"\nappid: " + kAppId + "\nsecret: " + secret + "\n");
    return path;
  }

  // A file of size patterned bytes in the test's directory.
  std::string MakeData(const std::string& name, size_t size) {
    data_ = Patterned(size);
    std::string path = dir_ + "/" + name;
    WriteFile(path, data_);
    return path;
  }

  // The service's log once it holds at least n lines: the service logs a
  // request just after answering it, so the tool may have ended before.
  std::vector<std::string> LogLines(size_t n) {
    for (int i = 0; i < 500; ++i) {
      std::vector<std::string> lines = Lines(service_->Log());
      if (lines.size() >= n) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Lines(service_->Log());
  }

  static SigningPki* pki_;
  bool tls_ = false;
  std::string dir_;
  std::string data_;
  std::unique_ptr<ServiceProcess> service_;
};

SigningPki* SignE2eTest::pki_ = nullptr;

TEST_F(SignE2eTest, RsaRoundTripBelowTheChunkThreshold) {
  Start();
  std::string file = MakeData("small.iso", 4194303);
  // An older, longer signature file is replaced, not appended to.
  WriteFile(file + "_sign", std::string(100000, 'x'));
  RunResult r =
      RunTool({"-f", file, "--conf", Conf(), "-s", file + "_sign"}, NoProxy());
  EXPECT_EQ(Timeless(r.out), CombinedRunOut(file, data_));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::string sig = ReadFile(file + "_sign");
  EXPECT_TRUE(sig.starts_with("-----BEGIN PKCS7-----\n")) << sig;
  EXPECT_TRUE(sig.ends_with("-----END PKCS7-----\n")) << sig;

  std::vector<std::string> log = LogLines(1);
  ASSERT_EQ(log.size(), 1u) << service_->Log();
  EXPECT_NE(log[0].find(" POST /api/v1/pkcs7/sign appid=e2e-app 200 signed "
                        "whole file cert_number=2001 tsa_type=0"),
            std::string::npos)
      << log[0];
}

TEST_F(SignE2eTest, Sm2RoundTripAtTheChunkThreshold) {
  Start();
  std::string file = MakeData("big.iso", 4194304);
  RunResult r = RunTool({"-f", file, "--conf", Conf(SigningPki::kSm2Cert), "-s",
                         file + "_sign", "-tsa", "-1"},
                        NoProxy());
  EXPECT_EQ(Timeless(r.out), CombinedRunOut(file, data_));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> log = LogLines(1);
  ASSERT_EQ(log.size(), 1u) << service_->Log();
  EXPECT_NE(log[0].find("200 signed with chunk signer "
                        "cert_number=2002 tsa_type=-1"),
            std::string::npos)
      << log[0];
}

TEST_F(SignE2eTest, RelativePathIsSignedAsCleanedAbsolutePath) {
  Start();
  std::string file = MakeData("rel.iso", 1000);
  std::filesystem::create_directory(dir_ + "/sub");
  RunOptions o = NoProxy();
  o.cwd = dir_;
  o.env["PWD"] = dir_;
  RunResult r = RunTool(
      {"-f", "./sub/../rel.iso", "--conf", Conf(), "-s", "rel.iso_sign"}, o);
  EXPECT_EQ(Timeless(r.out), CombinedRunOut(file, data_));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Exists(file + "_sign"));
}

TEST_F(SignE2eTest, TsaOptionReachesTheServiceAsMinusOneZeroOrOne) {
  Start();
  std::string file = MakeData("tsa.iso", 1000);
  std::string conf = Conf();
  struct Case {
    const char* option;
    const char* sent;
  } cases[] = {{"-1", "-1"}, {"0", "0"},  {"1", "1"},
               {"2", "0"},   {"-5", "0"}, {"0x1", "1"}};
  size_t runs = 0;
  for (const Case& c : cases) {
    RunResult r =
        RunTool({"-f", file, "--conf", conf, "-tsa", c.option}, NoProxy());
    EXPECT_EQ(r.status, 0) << c.option << r.out;
    std::vector<std::string> log = LogLines(++runs);
    ASSERT_EQ(log.size(), runs) << service_->Log();
    EXPECT_TRUE(log.back().ends_with(std::string(" tsa_type=") + c.sent))
        << c.option << ": " << log.back();
  }
}

TEST_F(SignE2eTest, AlreadySignedSucceedsWithoutWritingAFile) {
  Start({"--fault", "already-signed"});
  std::string file = MakeData("dup.iso", 1000);
  RunResult r = RunTool({"-f", file, "--conf", Conf()}, NoProxy());
  EXPECT_EQ(Timeless(r.out), DigestLines(file, Sha256(data_), 1000) +
                                 kProgressLines + "all time: T\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Exists(file + "_sign"));

  WriteFile(file + "_sign", "earlier signature");
  r = RunTool({"-f", file, "--conf", Conf()}, NoProxy());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(file + "_sign"), "earlier signature");
}

// A success without a signature is no signature: the run fails, nothing
// is verified and an earlier signature file stays.
TEST_F(SignE2eTest, EmptyJsonAnswerIsNoSignature) {
  Start({"--fault", "emptyjson"});
  std::string file = MakeData("empty.iso", 1000);
  WriteFile(file + "_sign", "earlier signature");
  RunResult r =
      RunTool({"-f", file, "--conf", Conf(), "-s", file + "_sign"}, NoProxy());
  EXPECT_EQ(r.out, FailedRunOut(file, data_,
                                "the signing service returned an empty "
                                "signature"));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(ReadFile(file + "_sign"), "earlier signature");
}

// Answers the tool cannot use: their message, the failure line, status 255,
// no verification although -s is given, and an existing signature file left
// as it was.
TEST_F(SignE2eTest, FailedAnswersLeaveTheSignatureFileIntact) {
  struct Case {
    const char* fault;
    const char* message;  // nullptr: the JSON decoder's, not checked here
  } cases[] = {
      {"http500", "internal error"},
      {"badbase64", "illegal base64 data at input byte 10"},
      {"html", nullptr},
      {"empty", nullptr},
  };
  std::string file = MakeData("fail.iso", 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Start({"--fault", c.fault});
    WriteFile(file + "_sign", "earlier signature");
    RunResult r = RunTool({"-f", file, "--conf", Conf(), "-s", file + "_sign"},
                          NoProxy());
    if (c.message != nullptr) {
      EXPECT_EQ(r.out, FailedRunOut(file, data_, c.message));
    } else {
      std::vector<std::string> lines = Lines(r.out);
      ASSERT_EQ(lines.size(), 7u) << r.out;
      EXPECT_FALSE(lines[5].empty());
      EXPECT_EQ(r.out.substr(0, r.out.size() - lines[5].size() - 1 -
                                    strlen(kSignFailedLine)),
                DigestLines(file, Sha256(data_), 1000) + kProgressLines);
      EXPECT_TRUE(r.out.ends_with(kSignFailedLine));
    }
    EXPECT_EQ(r.err, "");  // a complete answer is never retried
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(ReadFile(file + "_sign"), "earlier signature");
    EXPECT_EQ(LogLines(1).size(), 1u) << service_->Log();
    service_.reset();
  }
}

// Only a signature of the file replaces a good one. An answer that is none
// ends in one message and status 255, nothing is verified although -s is
// given, and the good signature file stays byte for byte.
TEST_F(SignE2eTest, AnswerThatIsNoSignatureOfTheFileKeepsTheGoodOne) {
  const std::string no_signature =
      "the signing service's answer is not a signature of this file: ";
  struct Case {
    const char* fault;  // "": a genuine answer
    size_t size;
    const char* reason;  // nullptr: written and verified
  } cases[] = {
      {"nul-bytes", 1000, "extract sign file failed!"},
      {"plain-text", 1000, "extract sign file failed!"},
      {"other-digest", 1000, "[ERR] pkcs#7: failed to compare code digest"},
      {"other-digest", 4194304, "compare Signature different"},
      {"", 1000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + " " + std::to_string(c.size));
    std::string file = MakeData("good.iso", c.size);
    // The good signature: SM2, whose signatures differ from run to run.
    Start();
    ASSERT_EQ(
        RunTool({"-f", file, "--conf", Conf(SigningPki::kSm2Cert)}, NoProxy())
            .status,
        0);
    const std::string good = ReadFile(file + "_sign");
    service_.reset();

    Start(c.fault[0] != '\0' ? std::vector<std::string>{"--fault", c.fault}
                             : std::vector<std::string>{});
    RunResult r = RunTool({"-f", file, "--conf", Conf(), "-s", file + "_sign"},
                          NoProxy());
    EXPECT_EQ(r.err, "");  // a complete answer is never retried
    if (c.reason == nullptr) {
      EXPECT_EQ(Timeless(r.out), CombinedRunOut(file, data_));
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(ReadFile(file + "_sign"), good);
    } else {
      EXPECT_EQ(r.out, FailedRunOut(file, data_, no_signature + c.reason));
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(ReadFile(file + "_sign"), good);
    }
    service_.reset();
  }
}

// A redirect to another host is not followed: the request, its
// authentication headers and its digests never reach it, and waiting
// cannot change that, so no further attempt is made.
TEST_F(SignE2eTest, RedirectToAnotherLoopbackAddressIsRefused) {
  std::string other_dir = dir_ + "/other";
  std::filesystem::create_directory(other_dir);
  std::string yaml = ReadFile(dir_ + "/service.yaml");
  ASSERT_TRUE(yaml.starts_with("listen: 127.0.0.1\n"));
  WriteFile(other_dir + "/service.yaml",
            "listen: 127.0.0.2\n" + yaml.substr(yaml.find('\n') + 1));
  ServiceProcess other(other_dir + "/service.yaml", other_dir);
  const std::string other_url =
      "http://127.0.0.2:" + std::to_string(other.port()) + "/api/v1/pkcs7/sign";
  Start({"--redirect-to", "http://127.0.0.2:" + std::to_string(other.port())});
  std::string file = MakeData("moved.iso", 1000);
  WriteFile(file + "_sign", "earlier signature");
  RunResult r =
      RunTool({"-f", file, "--conf", Conf(), "-s", file + "_sign"}, NoProxy());
  const std::string url =
      "http://127.0.0.1:" + std::to_string(service_->port()) +
      "/api/v1/pkcs7/sign";
  const std::string error = "POST \"" + url + "\": redirect to \"" + other_url +
                            "\" refused: it leaves the signing service's host";
  EXPECT_EQ(r.out, FailedRunOut(file, data_, error));
  std::vector<std::string> err = Lines(r.err);
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_TRUE(err[0].ends_with(" ERROR " + error + ", Attempt 1")) << err[0];
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(ReadFile(file + "_sign"), "earlier signature");
  EXPECT_EQ(LogLines(1).size(), 1u) << service_->Log();
  other.Stop();
  EXPECT_EQ(other.Log(), "");
}

TEST_F(SignE2eTest, ServiceRefusesAWrongSecret) {
  Start();
  std::string file = MakeData("auth.iso", 1000);
  RunResult r = RunTool(
      {"-f", file, "--conf", Conf(SigningPki::kRsaCert, "not-the-secret")},
      NoProxy());
  EXPECT_EQ(r.out, FailedRunOut(file, data_, "signature mismatch"));
  EXPECT_EQ(r.status, 255);
  EXPECT_FALSE(Exists(file + "_sign"));
}

TEST_F(SignE2eTest, UnusualButValidAnswersStillVerify) {
  for (const char* fault : {"linebreaks", "redirect", "gzip"}) {
    SCOPED_TRACE(fault);
    Start({"--fault", fault});
    std::string file = MakeData(std::string(fault) + ".iso", 4194304);
    RunResult r = RunTool({"-f", file, "--conf", Conf(), "-s", file + "_sign"},
                          NoProxy());
    EXPECT_EQ(Timeless(r.out), CombinedRunOut(file, data_));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    std::string sig = ReadFile(file + "_sign");
    EXPECT_EQ(sig.find('\r'), std::string::npos);
    const bool redirect = std::string(fault) == "redirect";
    std::vector<std::string> log = LogLines(redirect ? 2 : 1);
    if (redirect) {
      ASSERT_EQ(log.size(), 2u) << service_->Log();
      EXPECT_NE(log[0].find(" 307 redirected"), std::string::npos);
      EXPECT_NE(log[1].find(" POST /moved/api/v1/pkcs7/sign appid=e2e-app "
                            "200 signed"),
                std::string::npos);
    } else {
      EXPECT_EQ(log.size(), 1u) << service_->Log();
    }
    service_.reset();
  }
}

// Transfer failures: the attempts, one standard error line each, then the
// last attempt's error and the failure line.
void ExpectFailedAttempts(const RunResult& r, const std::string& url,
                          size_t attempts) {
  std::vector<std::string> err = Lines(r.err);
  ASSERT_EQ(err.size(), attempts) << r.err;
  for (size_t i = 0; i < err.size(); ++i) {
    EXPECT_TRUE(err[i].ends_with(", Attempt " + std::to_string(i + 1)))
        << err[i];
    EXPECT_NE(err[i].find("POST \"" + url + "\": "), std::string::npos)
        << err[i];
  }
  std::vector<std::string> out = Lines(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out[3], "这里吗");
  EXPECT_EQ(out[4], "是这里");
  EXPECT_TRUE(out[5].starts_with("POST \"" + url + "\": ")) << out[5];
  // The last attempt's error is the one returned.
  EXPECT_NE(err.back().find(out[5] + ", Attempt " + std::to_string(attempts)),
            std::string::npos);
  EXPECT_EQ(out[6] + "\n", kSignFailedLine);
  EXPECT_EQ(r.status, 255);
}

TEST_F(SignE2eTest, RefusedConnectionIsTriedSixTimes) {
  Start({"--fault", "refuse"});
  std::string file = MakeData("refused.iso", 1000);
  RunResult r =
      RunTool({"-f", file, "--conf", Conf(), "-s", file + "_sign"}, NoProxy());
  ExpectFailedAttempts(r,
                       "http://127.0.0.1:" + std::to_string(service_->port()) +
                           "/api/v1/pkcs7/sign",
                       6);
  EXPECT_FALSE(Exists(file + "_sign"));
}

class SignE2eTlsTest : public SignE2eTest {
 protected:
  SignE2eTlsTest() { tls_ = true; }
};

// A certificate that does not verify cannot heal by waiting: one attempt.
TEST_F(SignE2eTlsTest, UntrustedServerCertificateIsTriedOnce) {
  Start();
  std::string file = MakeData("tls.iso", 1000);
  RunResult r = RunTool({"-f", file, "--conf", Conf()}, NoProxy());
  ExpectFailedAttempts(r,
                       "https://127.0.0.1:" + std::to_string(service_->port()) +
                           "/api/v1/pkcs7/sign",
                       1);
  EXPECT_NE(Lines(r.out)[5].find("certificate"), std::string::npos) << r.out;
  // No request got through the handshake.
  service_->Stop();
  EXPECT_EQ(service_->Log(), "");
  EXPECT_FALSE(Exists(file + "_sign"));
}

TEST_F(SignE2eTest, FailedWriteLeavesTheEarlierSignatureFile) {
  Start();
  std::string file = MakeData("full.iso", 1000);
  WriteFile(file + "_sign", "earlier signature");
  // No file may grow beyond 0 bytes, and the signal of a too large write is
  // ignored, so writing the signature fails with EFBIG.
  RunResult r = e2e::Run("/bin/sh",
                         {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"",
                          TOLVEX_TOOL_PATH, "-f", file, "--conf", Conf()},
                         NoProxy());
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_TRUE(lines[5].starts_with("write ")) << lines[5];
  EXPECT_TRUE(lines[5].ends_with(": file too large")) << lines[5];
  EXPECT_EQ(r.out, FailedRunOut(file, data_, lines[5]));
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(ReadFile(file + "_sign"), "earlier signature");
  // Nothing else is left behind in the directory.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  size_t expected = 0;
  for (const char* name :
       {"full.iso", "full.iso_sign", "service.yaml", "service.log",
        "service.out", "port", "client-2001.yaml"}) {
    expected += Exists(dir_ + "/" + name) ? 1 : 0;
  }
  EXPECT_EQ(entries, expected);
}

TEST_F(SignE2eTest, ServiceLogNamesEachRequestButNeverTheSecret) {
  Start();
  std::string file = MakeData("log.iso", 1000);
  std::string conf = Conf();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(RunTool({"-f", file, "--conf", conf}, NoProxy()).status, 0);
  }
  EXPECT_EQ(service_->Stop(), 0);
  std::string log = service_->Log();
  EXPECT_EQ(Lines(log).size(), 3u) << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos);
}

// The local service answers --help like any command: the usage on standard
// output, status 0; a wrong command line still gets it on standard error.
TEST(SignServiceCliTest, HelpPrintsTheUsage) {
  for (const char* help : {"--help", "-h"}) {
    RunResult r = e2e::Run(TOLVEX_SERVICE_PATH, {help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_TRUE(r.out.starts_with("usage:\n  tolvex-sign-service init DIR"))
        << r.out;
    EXPECT_EQ(r.err, "") << help;
  }
  RunResult wrong = e2e::Run(TOLVEX_SERVICE_PATH, {"frobnicate"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_TRUE(wrong.err.starts_with("usage:\n")) << wrong.err;
}

}  // namespace
}  // namespace tolvex::e2e
