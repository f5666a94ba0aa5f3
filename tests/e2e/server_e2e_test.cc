// End-to-end tests of the tool against the product signing server,
// tolvex-sign-server: the signing runs that the local service also passes
// (so both sides of the protocol are held to one another), signatures
// time-stamped by the server's own authority as tolvex-iso-verify and
// OpenSSL check them, and the server's reload, stop, configuration check
// and audit check as an operator sees them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "expected_output.h"
#include "isoverify/signature_file.h"
#include "published_signers.h"
#include "run_tool.h"
#include "server_process.h"
#include "signing_pki.h"
#include "testkit/test_pki.h"

namespace tolvex::e2e {
namespace {

constexpr char kAppId[] = "e2e-app";
constexpr char kSecret[] = "e2e-server-secret-5b1d";

size_t CountLines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ServerE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new SigningPki(TrustDir());
    // The server refuses keys that others may read.
    for (const char* k : {"/rsa.key", "/sm2.key"}) {
      ::chmod((pki_->dir() + k).c_str(), 0600);
    }
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    dir_ = MakeTempDir();
    WriteFile(dir_ + "/app.secret", std::string(kSecret) + "\n");
    ::chmod((dir_ + "/app.secret").c_str(), 0600);
    WriteFile(dir_ + "/server.yaml", ServerYaml(""));
  }

  // A configuration with both keys; kAppId may use both. extra_clients is
  // appended to the client list.
  std::string ServerYaml(const std::string& extra_clients) const {
    const std::string& k = pki_->dir();
    return "node: e2e-node\n"
           "listen:\n  - tcp: 127.0.0.1:0\n"
           "audit:\n  file: audit.jsonl\n"
           "keys:\n"
           "  - cert_number: \"2001\"\n    chain: " +
           k +
           "/rsa-chain.pem\n"
           "    key_file: " +
           k +
           "/rsa.key\n"
           "  - cert_number: \"2002\"\n    chain: " +
           k +
           "/sm2-chain.pem\n"
           "    key_file: " +
           k +
           "/sm2.key\n"
           "clients:\n"
           "  - appid: " +
           kAppId +
           "\n    secret_file: app.secret\n"
           "    certs: [\"2001\", \"2002\"]\n" +
           extra_clients;
  }

  void Start() {
    server_ = std::make_unique<SignServerProcess>(dir_ + "/server.yaml", dir_);
  }

  std::string Conf(const std::string& cert = SigningPki::kRsaCert,
                   const std::string& secret = kSecret,
                   const std::string& appid = kAppId) {
    std::string path = dir_ + "/client-" + cert + "-" + appid + ".yaml";
    WriteFile(path, "host: http://127.0.0.1:" +
                        std::to_string(server_->port()) + "\ncert: \"" + cert +
                        "\"\nappid: " + appid + "\nsecret: " + secret + "\n");
    return path;
  }

  std::string MakeData(const std::string& name, size_t size) {
    data_ = Patterned(size);
    std::string path = dir_ + "/" + name;
    WriteFile(path, data_);
    return path;
  }

  std::string Audit() const { return ReadFile(dir_ + "/audit.jsonl"); }

  static SigningPki* pki_;
  std::string dir_;
  std::string data_;
  std::unique_ptr<SignServerProcess> server_;
};

SigningPki* ServerE2eTest::pki_ = nullptr;

// The same runs the local service passes: small and chunked files, RSA and
// SM2, each signature written and then verified by the tool.
TEST_F(ServerE2eTest, RoundTripsForBothKeysAndBothDigests) {
  Start();
  struct Case {
    const char* name;
    size_t size;
    const char* cert;
    const char* chunk_hex_present;
  } cases[] = {
      {"small-rsa.iso", 4194303, SigningPki::kRsaCert, "\"chunk_data\":\"\""},
      {"big-rsa.iso", 4194304, SigningPki::kRsaCert, nullptr},
      {"small-sm2.iso", 1000, SigningPki::kSm2Cert, "\"chunk_data\":\"\""},
      {"big-sm2.iso", 5 << 20, SigningPki::kSm2Cert, nullptr},
  };
  size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = MakeData(c.name, c.size);
    RunResult r = RunTool({"-f", file, "--conf", Conf(c.cert), "-s",
                           file + "_sign", "-tsa", "-1"},
                          NoProxy());
    EXPECT_EQ(Timeless(r.out), CombinedRunOut(file, data_));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    ++runs;
    std::string audit = Audit();
    EXPECT_EQ(CountLines(audit), runs);
    std::string last = audit.substr(audit.rfind('\n', audit.size() - 2) + 1);
    EXPECT_NE(last.find("\"outcome\":\"signed\""), std::string::npos) << last;
    EXPECT_NE(last.find(std::string("\"cert_number\":\"") + c.cert + "\""),
              std::string::npos);
    if (c.chunk_hex_present != nullptr) {
      EXPECT_NE(last.find(c.chunk_hex_present), std::string::npos) << last;
    }
  }
  EXPECT_EQ(Audit().find(kSecret), std::string::npos);
  EXPECT_EQ(server_->Log().find(kSecret), std::string::npos);
}

TEST_F(ServerE2eTest, RefusalsReachTheToolAsTheServersMessage) {
  Start();
  std::string file = MakeData("refused.iso", 1000);
  struct Case {
    std::string conf;
    const char* message;
  } cases[] = {
      {Conf(SigningPki::kRsaCert, "not-the-secret"), "signature mismatch"},
      {Conf("9999"), "cert_number not permitted for this appid"},
      {Conf(SigningPki::kRsaCert, kSecret, "stranger"), "unknown appid"},
  };
  for (const Case& c : cases) {
    RunResult r = RunTool({"-f", file, "--conf", c.conf}, NoProxy());
    EXPECT_EQ(r.out, FailedRunOut(file, data_, c.message));
    EXPECT_EQ(r.err, "");  // a complete answer is never retried
    EXPECT_EQ(r.status, 255);
  }
  EXPECT_FALSE(std::filesystem::exists(file + "_sign"));
  EXPECT_EQ(CountLines(Audit()), 3u);
}

// The protocol's request signature covers the digests and the time-stamp
// in whole seconds: the same file signed twice within one second sends the
// same request, and the second gets the first's signature.
TEST_F(ServerE2eTest, TheSameRequestTwiceGetsTheFirstSignature) {
  Start();
  std::string conf = Conf();
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A file of each attempt's own, so that no attempt repeats an earlier
    // one's request.
    std::string file =
        MakeData("twice" + std::to_string(attempt) + ".iso", 1000 + attempt);
    time_t before = time(nullptr);
    RunResult a = RunTool({"-f", file, "--conf", conf}, NoProxy());
    std::string first = ReadFile(file + "_sign");
    RunResult b = RunTool({"-f", file, "--conf", conf}, NoProxy());
    if (time(nullptr) != before) continue;  // the second changed in between
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(Timeless(b.out), Timeless(a.out));
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(ReadFile(file + "_sign"), first);
    std::string audit = Audit();
    EXPECT_NE(audit.find("\"outcome\":\"repeat\""), std::string::npos);
    return;
  }
  GTEST_SKIP() << "no two runs fitted into one second";
}

TEST_F(ServerE2eTest, ReloadTakesAGoodConfigurationAndKeepsTheOldOnABadOne) {
  Start();
  std::string file = MakeData("reload.iso", 1000);
  WriteFile(dir_ + "/new.secret", "new-secret\n");
  ::chmod((dir_ + "/new.secret").c_str(), 0600);
  std::string new_conf = Conf(SigningPki::kSm2Cert, "new-secret", "new-app");
  EXPECT_EQ(RunTool({"-f", file, "--conf", new_conf}, NoProxy()).status, 255);

  WriteFile(dir_ + "/server.yaml",
            ServerYaml("  - appid: new-app\n    secret_file: new.secret\n"
                       "    certs: [\"2002\"]\n"));
  server_->Reload();
  ASSERT_TRUE(server_->WaitForLog("info: reloaded: 2 key(s) and 2 client(s)"))
      << server_->Log();
  EXPECT_EQ(RunTool({"-f", file, "--conf", new_conf}, NoProxy()).status, 0);
  file = MakeData("reload2.iso", 1001);

  // A broken file: the server says why and goes on with what it has.
  WriteFile(dir_ + "/server.yaml", ServerYaml("  - appid: broken\n"));
  server_->Reload();
  ASSERT_TRUE(
      server_->WaitForLog("error: reload failed; the keys and clients "
                          "in force stay: " +
                          dir_ + "/server.yaml:"))
      << server_->Log();
  EXPECT_EQ(RunTool({"-f", file, "--conf", new_conf}, NoProxy()).status, 0);
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_NE(server_->Log().find("info: stopped\n"), std::string::npos);
}

// SIGTERM does not wait for idle connections: a connection that never sent
// a byte and one kept alive after its answer are closed at once, and the
// server exits long before their 10 s limits would have passed.
TEST_F(ServerE2eTest, StopsPromptlyWithIdleConnectionsOpen) {
  WriteFile(dir_ + "/server.yaml",
            ServerYaml("") +
                "limits:\n  read_timeout_ms: 10000\n  keep_alive_ms: 10000\n");
  Start();
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  int idle = connect();
  int kept = connect();
  std::string get = "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(kept, get.data(), get.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(get.size()));
  char buf[4096];
  ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0);  // the answer; kept alive
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server_->Stop(), 0);
  double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_LT(took, 5.0) << "the server waited for an idle connection";
  EXPECT_NE(server_->Log().find("info: stopped\n"), std::string::npos);
  for (int fd : {idle, kept}) {
    EXPECT_LE(::recv(fd, buf, sizeof buf, 0), 0);  // closed by the server
    ::close(fd);
  }
}

TEST_F(ServerE2eTest, CheckConfigAndAuditVerifyAsAnOperatorRunsThem) {
  RunResult ok =
      e2e::Run(SignServerPath(), {"check-config", dir_ + "/server.yaml"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("key 2001: RSA 2048 key from "), std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("client e2e-app: certificate numbers 2001, 2002; "
                        "rate unlimited; secret loaded (not shown)\n"),
            std::string::npos)
      << ok.out;
  EXPECT_TRUE(ok.out.ends_with(dir_ + "/server.yaml: configuration OK\n"));
  EXPECT_EQ(ok.out.find(kSecret), std::string::npos);

  ::chmod((dir_ + "/app.secret").c_str(), 0644);
  RunResult bad =
      e2e::Run(SignServerPath(), {"check-config", dir_ + "/server.yaml"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, dir_ + "/server.yaml:15: clients[0].secret_file: " + dir_ +
                         "/app.secret may be read by others than its owner; "
                         "make it mode 0600 (chmod 600)\n");
  ::chmod((dir_ + "/app.secret").c_str(), 0600);

  Start();
  for (int i = 0; i < 3; ++i) {
    // Files of their own: the same digests sent again within a second
    // carry the same request signature, which the server answers as a
    // repeat of the first.
    std::string file = MakeData("audit" + std::to_string(i) + ".iso", 1000 + i);
    EXPECT_EQ(RunTool({"-f", file, "--conf", Conf()}, NoProxy()).status, 0);
  }
  EXPECT_EQ(server_->Stop(), 0);
  const std::string audit = dir_ + "/audit.jsonl";
  RunResult intact = e2e::Run(SignServerPath(), {"audit-verify", audit});
  EXPECT_EQ(intact.status, 0);
  EXPECT_EQ(intact.out, "audit chain intact: 3 lines in 1 file(s)\n");
  std::string text = ReadFile(audit);
  size_t at = text.find("\"outcome\":\"signed\"", text.find('\n'));
  WriteFile(audit, text.replace(at, 18, "\"outcome\":\"signeD\""));
  RunResult broken = e2e::Run(SignServerPath(), {"audit-verify", audit});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.out.starts_with(audit + ":3: broken link: "))
      << broken.out;
}

// The audit key made as README says, checkpoints signed while the server
// runs and at its stop, and audit-verify --key over the directory: intact,
// a tail lost, and a tail cut below a checkpoint kept elsewhere.
TEST_F(ServerE2eTest, SignedAuditCheckpointsAsAnOperatorChecksThem) {
  const std::string key = dir_ + "/audit-ed25519.pem";
  RunResult made =
      e2e::Run(SignServerPath(), {"audit-keygen", "e2e-node/audit", key});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string vkey = ReadFile(key + ".pub");
  EXPECT_EQ(made.out, vkey);
  EXPECT_TRUE(vkey.starts_with("e2e-node/audit+")) << vkey;
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RunResult again =
      e2e::Run(SignServerPath(), {"audit-keygen", "e2e-node/audit", key});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, key + ": file exists\n");

  std::string yaml = ServerYaml("");
  yaml.replace(yaml.find("audit:\n  file: audit.jsonl\n"), 27,
               "audit:\n  file: audit.jsonl\n"
               "  checkpoint_key: audit-ed25519.pem\n"
               "  checkpoint_name: e2e-node/audit\n"
               "  checkpoint_every_lines: 2\n");
  WriteFile(dir_ + "/server.yaml", yaml);
  RunResult config =
      e2e::Run(SignServerPath(), {"check-config", dir_ + "/server.yaml"});
  EXPECT_EQ(config.status, 0) << config.err;
  EXPECT_NE(config.out.find("audit checkpoints: every 2 lines or 300 s, at "
                            "rotation and at stop, signed by " +
                            vkey.substr(0, vkey.size() - 1) +
                            ", also sent to syslog\n"),
            std::string::npos)
      << config.out;

  Start();
  for (int i = 0; i < 3; ++i) {
    std::string file = MakeData("cp" + std::to_string(i) + ".iso", 2000 + i);
    EXPECT_EQ(RunTool({"-f", file, "--conf", Conf()}, NoProxy()).status, 0);
  }
  EXPECT_EQ(server_->Stop(), 0);
  // Two requests, their checkpoint, one more and the stop's checkpoint.
  const std::string audit = dir_ + "/audit.jsonl";
  const std::string text = ReadFile(audit);
  ASSERT_EQ(CountLines(text), 5u) << text;
  const std::string pub = key + ".pub";
  RunResult intact =
      e2e::Run(SignServerPath(), {"audit-verify", "--key", pub, dir_});
  EXPECT_EQ(intact.status, 0) << intact.out;
  EXPECT_EQ(intact.out,
            "audit chain intact: 5 lines in 1 file(s)\n"
            "audit tree intact from the log's first line: 2 checkpoint(s) "
            "signed by e2e-node/audit verified, the last of 4 lines\n"
            "0 lines after the last checkpoint (a tail lost in a crash leaves "
            "fewer lines, never different ones)\n");

  // The last checkpoint as kept elsewhere: its note, from its line.
  std::string note = text.substr(text.rfind("\"checkpoint\":\"") + 14);
  note = note.substr(0, note.find('"'));
  for (size_t at; (at = note.find("\\u000a")) != std::string::npos;) {
    note.replace(at, 6, "\n");
  }
  WriteFile(dir_ + "/kept.txt", note);
  RunResult kept = e2e::Run(
      SignServerPath(),
      {"audit-verify", "--key", pub, "--checkpoint", dir_ + "/kept.txt", dir_});
  EXPECT_EQ(kept.status, 0) << kept.out;
  EXPECT_NE(kept.out.find("checkpoint given (4 lines): the log's checkpoints "
                          "extend it (consistency proof)\n"),
            std::string::npos)
      << kept.out;

  // The first lines of the log, as a crash or a cut leaves them.
  auto first = [&](int n) {
    size_t end = 0;
    for (int i = 0; i < n; ++i) end = text.find('\n', end) + 1;
    return text.substr(0, end);
  };
  // The stop's checkpoint lost: one line after the last checkpoint, and
  // the kept checkpoint still matches the lines it counted.
  WriteFile(audit, first(4));
  RunResult lost = e2e::Run(
      SignServerPath(),
      {"audit-verify", "--key", pub, "--checkpoint", dir_ + "/kept.txt", dir_});
  EXPECT_EQ(lost.status, 0) << lost.out;
  EXPECT_TRUE(lost.out.ends_with(
      "checkpoint given (4 lines): the log's first lines match it\n"
      "1 lines after the last checkpoint (a tail lost in a crash leaves "
      "fewer lines, never different ones)\n"))
      << lost.out;
  // One line more gone: the kept checkpoint counted it.
  WriteFile(audit, first(3));
  RunResult cut = e2e::Run(
      SignServerPath(),
      {"audit-verify", "--key", pub, "--checkpoint", dir_ + "/kept.txt", dir_});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, "audit chain intact: 3 lines in 1 file(s)\n" + audit +
                         ": the log has 3 lines, fewer than the 4 of the "
                         "checkpoint given: lines were removed from its end\n");
  EXPECT_EQ(
      e2e::Run(SignServerPath(), {"audit-verify", "--checkpoint", pub, dir_})
          .status,
      2);
}

// The server's own time-stamp authority (key, certificate with the critical
// time-stamping usage, and its root) in dir; the root is published in the
// time-stamp roots directory beside the trusted directory while the object
// lives.
class OwnAuthority {
 public:
  explicit OwnAuthority(const std::string& dir) : dir_(dir) {
    testkit::CertSpec root_spec;
    root_spec.common_name = "E2e TSA Root " + std::to_string(getpid());
    root_spec.ca = true;
    root_spec.key_cert_sign = true;
    root_ = Must(testkit::IssueCert(
        root_spec, testkit::PooledKey(testkit::KeyType::kP256, 6)));
    testkit::CertSpec tsa_spec;
    tsa_spec.common_name = "E2e TSA";
    // extendedKeyUsage: id-kp-timeStamping alone, critical.
    tsa_spec.extensions.push_back({"2.5.29.37", true,
                                   Bytes{0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06,
                                         0x01, 0x05, 0x05, 0x07, 0x03, 0x08}});
    testkit::Issued tsa = Must(testkit::IssueCert(
        tsa_spec, testkit::PooledKey(testkit::KeyType::kP256, 7), &root_));
    WriteFile(dir + "/tsa.key", Must(testkit::PrivateKeyPem(tsa.key.get())));
    ::chmod((dir + "/tsa.key").c_str(), 0600);
    WriteFile(dir + "/tsa.pem", tsa.pem);
    WriteFile(dir + "/tsa-root.pem", root_.pem);
    // tolvex-iso-verify reads them from "tsa/" beside its trusted directory.
    std::string trust = TrustDir();
    while (trust.ends_with('/')) trust.pop_back();
    const std::string tsa_dir =
        std::filesystem::path(trust).parent_path().string() + "/tsa";
    std::filesystem::create_directories(tsa_dir);
    RemoveStaleRoots(tsa_dir, "server-e2e-");
    published_ =
        tsa_dir + "/server-e2e-" + std::to_string(getpid()) + "-tsa.crt";
    PublishFile(published_, root_.pem);
  }
  ~OwnAuthority() { std::remove(published_.c_str()); }
  OwnAuthority(const OwnAuthority&) = delete;
  OwnAuthority& operator=(const OwnAuthority&) = delete;

  // The server configuration's authority and time-stamp number 0 served by
  // it; this machine's clock need not be synchronised.
  std::string Yaml() const {
    return "authority:\n  key_file: " + dir_ + "/tsa.key\n  cert: " + dir_ +
           "/tsa.pem\n  policy: 1.2.3.4.5\n"
           "  allow_unsynchronised_clock: true\n"
           "timestamps:\n  0:\n    urls: [own]\n    roots: " +
           dir_ + "/tsa-root.pem\n";
  }

 private:
  std::string dir_;
  testkit::Issued root_;
  std::string published_;
};

// The command found on PATH, or "".
std::string OnPath(const std::string& command) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (::access((dir + "/" + command).c_str(), X_OK) == 0) {
      return dir + "/" + command;
    }
  }
  return "";
}

// The openssl command found on PATH.
std::string OpensslPath() {
  std::string found = OnPath("openssl");
  return found.empty() ? "/usr/bin/openssl" : found;
}

// Signed through the server with -tsa 0, each signature carries a token of
// the server's authority over the stamped signer info's signature value:
// tolvex-iso-verify tells its time, and OpenSSL's own check of the token
// agrees. With -tsa -1 no token is asked for.
TEST_F(ServerE2eTest, TimeStampedSignaturesVerifyWithTheirTime) {
  OwnAuthority authority(dir_);
  WriteFile(dir_ + "/server.yaml", ServerYaml("") + authority.Yaml());
  Start();
  const std::string tsa_root = dir_ + "/tsa-root.pem";
  const struct {
    const char* name;
    size_t size;
    const char* cert;
    const char* tsa;
    const char* kind;  // the verdict's signer and digest
  } cases[] = {
      {"rsa-big.iso", 4 << 20, SigningPki::kRsaCert, "0",
       "(RSA, chunk digest)"},
      {"rsa-small.iso", 1000, SigningPki::kRsaCert, "0",
       "(RSA, whole-file digest)"},
      {"sm2-big.iso", 5 << 20, SigningPki::kSm2Cert, "0",
       "(SM2, chunk digest)"},
      {"sm2-small.iso", 4194303, SigningPki::kSm2Cert, "0",
       "(SM2, whole-file digest)"},
      {"rsa-none.iso", 1001, SigningPki::kRsaCert, "-1",
       "(RSA, whole-file digest)"},
      {"sm2-none.iso", 4 << 20, SigningPki::kSm2Cert, "-1",
       "(SM2, chunk digest)"},
  };
  const std::regex stamped(
      ", time-stamped [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z "
      "± 1 s by \"CN=E2e TSA\"\n$");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = MakeData(c.name, c.size);
    RunResult sign = RunTool({"-f", file, "--conf", Conf(c.cert), "-s",
                              file + "_sign", "-tsa", c.tsa},
                             NoProxy());
    EXPECT_EQ(sign.status, 0) << sign.out << server_->Log();
    EXPECT_EQ(Timeless(sign.out), CombinedRunOut(file, data_));

    RunResult verify =
        e2e::Run(TOLVEX_VERIFY_TOOL_PATH, {c.name}, {.cwd = dir_});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    EXPECT_TRUE(verify.out.starts_with(std::string(c.name) +
                                       ": good signature by \"CN="))
        << verify.out;
    EXPECT_NE(verify.out.find(std::string(c.kind) + ", chained to "),
              std::string::npos)
        << verify.out;
    const bool want_token = std::string(c.tsa) == "0";
    EXPECT_EQ(std::regex_search(verify.out, stamped), want_token) << verify.out;
    EXPECT_EQ(verify.out.find("time-stamped") != std::string::npos, want_token)
        << verify.out;

    // The token on its own, as OpenSSL checks it against the authority's
    // root.
    isoverify::VerifyReport report;
    const bool chunk = c.size >= 4194304;
    ASSERT_TRUE(isoverify::VerifySignatureFile(
                    ToBytes(ReadFile(file + "_sign")),
                    chunk ? Bytes{} : ToBytes(Sha256(data_)),
                    chunk ? ToBytes(ChunkSha256(data_)) : Bytes{},
                    isoverify::Anchor::kNone, &report)
                    .ok());
    EXPECT_EQ(report.chunk_signer, chunk);
    if (!want_token) {
      EXPECT_EQ(report.time_stamp.presence, isoverify::TokenPresence::kNone);
      continue;
    }
    ASSERT_EQ(report.time_stamp.presence, isoverify::TokenPresence::kOne);
    WriteFile(dir_ + "/token.der", ToString(report.time_stamp.token));
    RunResult openssl = e2e::Run(
        OpensslPath(),
        {"ts", "-verify", "-digest",
         HexLower(ToBytes(Sha256(ToString(report.time_stamp.signature_value)))),
         "-in", "token.der", "-token_in", "-CAfile", tsa_root},
        {.cwd = dir_});
    EXPECT_EQ(openssl.status, 0) << openssl.out << openssl.err;
    EXPECT_EQ(openssl.out, "Verification: OK\n") << openssl.err;
  }
}

// A signer whose certificate expires a day from now signs through the
// server with and without a token; tolvex-iso-verify, run two days later
// (faketime), checks the signer at the token's time: the stamped signature
// is good, its certificate noted as expired after the token's time. The
// other has no trusted time: good as before, with the expiry as a note, and
// --require-timestamp refuses it.
TEST_F(ServerE2eTest, AStampedSignatureOutlivesItsCertificate) {
  const std::string faketime = OnPath("faketime");
  if (faketime.empty()) {
    GTEST_SKIP() << "faketime is not installed (Debian package faketime; "
                    "scripts/install-deps.sh server)";
  }
  constexpr int64_t kDay = 24 * 3600;
  RunResult probe = e2e::Run(faketime, {"-f", "+2d", "date", "+%s"});
  if (probe.status != 0 || std::strtoll(probe.out.c_str(), nullptr, 10) <
                               std::time(nullptr) + kDay) {
    GTEST_SKIP() << "faketime does not move the clock of the programs it "
                    "runs here: "
                 << probe.out << probe.err;
  }

  // The signer's own root, trusted while the test runs.
  testkit::CertSpec root_spec;
  root_spec.common_name = "E2e Short-Lived Root " + std::to_string(getpid());
  root_spec.ca = true;
  root_spec.key_cert_sign = true;
  const testkit::Issued root = Must(testkit::IssueCert(
      root_spec, Must(testkit::NewKey(testkit::KeyType::kRsa2048))));
  testkit::CertSpec signer_spec;
  signer_spec.common_name = "E2e Short-Lived Signer";
  signer_spec.not_after_offset = kDay;
  const testkit::Issued signer = Must(testkit::IssueCert(
      signer_spec, testkit::PooledKey(testkit::KeyType::kRsa2048, 1), &root));
  WriteFile(dir_ + "/short.key",
            Must(testkit::PrivateKeyPem(signer.key.get())));
  ::chmod((dir_ + "/short.key").c_str(), 0600);
  WriteFile(dir_ + "/short-chain.pem", signer.pem + root.pem);
  RemoveStaleRoots(TrustDir(), "server-e2e-");
  struct Published {
    std::string path;
    ~Published() { std::remove(path.c_str()); }
  } published{TrustDir() + "/server-e2e-" + std::to_string(getpid()) +
              "-short.crt"};
  PublishFile(published.path, root.pem);

  OwnAuthority authority(dir_);
  std::string yaml = ServerYaml("") + authority.Yaml();
  const std::string keys = "keys:\n";
  yaml.replace(yaml.find(keys), keys.size(),
               keys + "  - cert_number: \"2003\"\n    chain: " + dir_ +
                   "/short-chain.pem\n    key_file: " + dir_ + "/short.key\n");
  const std::string certs = "certs: [\"2001\", \"2002\"]";
  yaml.replace(yaml.find(certs), certs.size(),
               "certs: [\"2001\", \"2002\", \"2003\"]");
  WriteFile(dir_ + "/server.yaml", yaml);
  Start();
  for (const char* tsa : {"0", "-1"}) {
    const std::string file =
        MakeData(std::string("short") + tsa + ".iso", 1000);
    RunResult sign = RunTool(
        {"-f", file, "--conf", Conf("2003"), "-s", file + "_sign", "-tsa", tsa},
        NoProxy());
    ASSERT_EQ(sign.status, 0) << sign.out << server_->Log();
  }

  auto later = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-f", "+2d", TOLVEX_VERIFY_TOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // faketime preloads its library ahead of AddressSanitizer's runtime,
    // which the sanitizer would refuse; elsewhere the option is ignored.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string asan_options = asan != nullptr ? asan : "";
    asan_options += (asan_options.empty() ? "" : ":");
    asan_options += "verify_asan_link_order=0";
    return e2e::Run(faketime, all,
                    {.cwd = dir_, .env = {{"ASAN_OPTIONS", asan_options}}});
  };
  RunResult stamped = later({"short0.iso"});
  EXPECT_EQ(stamped.status, 0) << stamped.out << stamped.err;
  EXPECT_TRUE(stamped.out.starts_with(
      "short0.iso: good signature by \"CN=E2e Short-Lived Signer\""))
      << stamped.out;
  EXPECT_NE(stamped.out.find(", time-stamped "), std::string::npos)
      << stamped.out;
  RunResult stamped_json = later({"--json", "short0.iso"});
  EXPECT_EQ(stamped_json.status, 0) << stamped_json.err;
  EXPECT_NE(stamped_json.out.find("\"now\":\"expired\""), std::string::npos)
      << stamped_json.out;
  EXPECT_NE(stamped_json.out.find("expired on "), std::string::npos)
      << stamped_json.out;
  EXPECT_NE(stamped_json.out.find(", after the time-stamp's time"),
            std::string::npos)
      << stamped_json.out;

  RunResult unstamped = later({"--json", "short-1.iso"});
  EXPECT_EQ(unstamped.status, 0) << unstamped.out << unstamped.err;
  EXPECT_NE(unstamped.out.find("\"timestamp\":null"), std::string::npos)
      << unstamped.out;
  EXPECT_NE(unstamped.out.find("it may have been valid when it signed"),
            std::string::npos)
      << unstamped.out;
  RunResult required = later({"--require-timestamp", "short-1.iso"});
  EXPECT_EQ(required.status, 1) << required.out << required.err;
  EXPECT_NE(required.out.find("short-1.iso: "), std::string::npos)
      << required.out;
  RunResult required_stamped = later({"--require-timestamp", "short0.iso"});
  EXPECT_EQ(required_stamped.status, 0)
      << required_stamped.out << required_stamped.err;
}

}  // namespace
}  // namespace tolvex::e2e
