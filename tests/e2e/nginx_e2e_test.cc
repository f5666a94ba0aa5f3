// Two tolvex-sign-server nodes sharing one SoftHSM2 token behind Debian's
// nginx (TLS 1.3, HTTP/2, an upstream of both nodes): the signing client
// signs through nginx over HTTPS while one node is stopped in the middle
// of the run; every signature it receives verifies, and each appears in
// exactly one of the two nodes' audit logs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/pem.h"
#include "cert/cert.h"
#include "client/sign.h"
#include "isoverify/envelope.h"
#include "isoverify/pkcs7_verify.h"
#include "run_tool.h"
#include "server/softhsm_testing.h"
#include "server_process.h"
#include "testkit/test_pki.h"

extern char** environ;

namespace tolvex::e2e {
namespace {

constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr char kAppId[] = "nginx-e2e";
constexpr char kSecret[] = "nginx-e2e-secret-77";

// Binding port 0 lets the kernel choose a free loopback port, read back through getsockname; the
// socket is closed before nginx binds, so the port is only likely to be still free.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True only if a TCP connect to the loopback port succeeds; used to wait until nginx accepts
// connections.
bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The exception's message is the failed status; gtest reports an exception thrown in a test body
// as a failure of that test.
template <typename T>
T Must(StatusOr<T> v) {
  if (!v.ok()) throw std::runtime_error(v.status().message());
  return std::move(v).value();
}

// nginx in the foreground with everything it writes inside dir.
class Nginx {
 public:
  // -p puts relative paths under dir, -e moves the error log there before the configuration is
  // read, and "daemon off;" keeps nginx in the foreground so pid_ is the master process that the
  // destructor stops and reaps.
  Nginx(const std::string& dir, const std::string& conf) {
    std::vector<std::string> args = {
        kNginx, "-p", dir + "/", "-e",         dir + "/error.log",
        "-c",   conf, "-g",      "daemon off;"};
    std::vector<char*> argv;
    // argv points into the strings of args, which therefore must live until posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir + "/nginx.stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Only EXPECT is possible in a constructor; if the spawn fails, the later port check fails the
    // test with the logs.
    EXPECT_EQ(posix_spawn(&pid_, kNginx, &fa, nullptr, argv.data(), environ),
              0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Nginx() {
    if (pid_ > 0) {
      // SIGQUIT asks nginx to shut down gracefully; waitpid then reaps the master so no process
      // outlives the test.
      kill(pid_, SIGQUIT);
      int st;
      waitpid(pid_, &st, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

TEST(NginxE2eTest, TwoNodesOneTokenBehindNginxLoseANodeMidRun) {
  if (::access(kNginx, X_OK) != 0) {
    GTEST_SKIP() << "nginx is not installed (Debian package nginx; "
                    "scripts/install-deps.sh server)";
  }
  if (!server::testing::HaveSoftHsm()) {
    GTEST_SKIP() << "SoftHSM2 is not installed (Debian package softhsm2; "
                    "scripts/install-deps.sh server)";
  }
  // mkdtemp creates the directory with mode 0700, which the next line widens.
  const std::string dir = MakeTempDir();
  ::chmod(dir.c_str(), 0755);  // nginx's workers read the TLS files here

  // The signing key lives on the token only; its certificate under a root
  // of this test.
  testkit::CertSpec root_template;
  // The process id in the name keeps this root distinct from roots made by other test processes
  // running at the same time.
  root_template.common_name = "Nginx E2E Root " + std::to_string(getpid());
  root_template.ca = true;
  root_template.key_cert_sign = true;
  testkit::Issued root = Must(testkit::IssueCert(
      root_template, Must(testkit::NewKey(testkit::KeyType::kRsa2048))));
  testkit::Issued leaf = Must(
      testkit::MakeLeaf(testkit::KeyType::kRsa2048, "Nginx E2E Signer", root));
  WriteFile(dir + "/signer.p8", Must(testkit::PrivateKeyPem(leaf.key.get())));
  WriteFile(dir + "/chain.pem", leaf.pem + root.pem);
  // The key is imported under label "release" and id "01"; the nodes' key_label below must match
  // that label.
  server::testing::SoftHsmToken token(dir);
  token.Import(dir + "/signer.p8", "release", "01");
  ::unlink((dir + "/signer.p8").c_str());

  // nginx's certificate for localhost and 127.0.0.1.
  testkit::CertSpec tls_template;
  tls_template.common_name = "localhost";
  tls_template.extensions.push_back(
      {"2.5.29.17", false,
       Bytes{0x30, 0x11, 0x82, 0x09, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's',
             't', 0x87, 0x04, 127, 0, 0, 1}});
  testkit::Issued tls = Must(testkit::IssueCert(
      tls_template, Must(testkit::NewKey(testkit::KeyType::kP256)), &root));
  WriteFile(dir + "/tls.crt", tls.pem);
  WriteFile(dir + "/tls.key", Must(testkit::PrivateKeyPem(tls.key.get())));
  WriteFile(dir + "/ca.pem", root.pem);

  // The pin file ends in a newline; it and the secret file are then restricted to the owner.
  WriteFile(dir + "/pin", std::string(server::testing::kUserPin) + "\n");
  WriteFile(dir + "/app.secret", kSecret);
  ::chmod((dir + "/pin").c_str(), 0600);
  ::chmod((dir + "/app.secret").c_str(), 0600);
  // Each node listens on a free port that it picks and names in its port
  // file.
  std::vector<std::unique_ptr<SignServerProcess>> nodes;
  // Both nodes use the same token, key label, certificate number 3001 and client, and differ only
  // in name and audit file.
  for (int i = 0; i < 2; ++i) {
    std::string name = "node" + std::to_string(i);
    WriteFile(dir + "/" + name + ".yaml",
              "node: " + name +
                  "\n"
                  "listen:\n  - tcp: 127.0.0.1:0\n"
                  "audit:\n  file: " +
                  name +
                  "-audit.jsonl\n"
                  "limits:\n  keep_alive_ms: 1000\n"
                  "keys:\n  - cert_number: \"3001\"\n    chain: chain.pem\n"
                  "    pkcs11:\n      module: " +
                  server::testing::kSoftHsmModule +
                  "\n"
                  "      token: " +
                  server::testing::kTokenLabel +
                  "\n"
                  "      key_label: release\n      pin_file: pin\n"
                  "clients:\n  - appid: " +
                  kAppId +
                  "\n    secret_file: app.secret\n"
                  "    certs: [\"3001\"]\n");
    // The ports these processes report are written into nginx's upstream below, so the nodes must
    // exist before nginx's configuration is written.
    nodes.push_back(std::make_unique<SignServerProcess>(
        dir + "/" + name + ".yaml", dir, name));
  }

  const int port = FreePort();
  std::string conf = dir + "/nginx.conf";
  std::string temp;
  // Temporary paths for every module are put inside dir, so each file nginx writes stays there.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    temp += std::string("  ") + t + "_temp_path " + dir + "/" + t + ";\n";
  }
  // When the test runs as root, "user root" keeps workers from switching to nginx's default
  // unprivileged user; max_fails=0 keeps a failed node from being marked unavailable; HTTP/1.1
  // with an empty Connection header is what upstream keepalive needs; proxy_next_upstream with
  // non_idempotent lets a failed POST be retried on the other node; proto.log records the protocol
  // for the last check.
  WriteFile(
      conf,
      std::string(geteuid() == 0 ? "user root;\n" : "") +
          "worker_processes 1;\npid " + dir +
          "/nginx.pid;\n"
          "events { worker_connections 64; }\n"
          "http {\n  access_log " +
          dir + "/access.log combined;\n" + temp +
          "  log_format proto '$server_protocol $upstream_addr $status';\n"
          "  upstream signers {\n"
          "    server 127.0.0.1:" +
          std::to_string(nodes[0]->port()) +
          " max_fails=0;\n"
          "    server 127.0.0.1:" +
          std::to_string(nodes[1]->port()) +
          " max_fails=0;\n"
          "    keepalive 8;\n  }\n"
          "  server {\n"
          "    listen 127.0.0.1:" +
          std::to_string(port) +
          " ssl http2;\n"
          "    ssl_certificate " +
          dir +
          "/tls.crt;\n"
          "    ssl_certificate_key " +
          dir +
          "/tls.key;\n"
          "    ssl_protocols TLSv1.3;\n"
          "    access_log " +
          dir +
          "/proto.log proto;\n"
          "    location = /api/v1/pkcs7/sign {\n"
          "      proxy_pass http://signers;\n"
          "      proxy_http_version 1.1;\n"
          "      proxy_set_header Connection \"\";\n"
          "      proxy_set_header X-Forwarded-For $remote_addr;\n"
          "      proxy_next_upstream error timeout http_503 non_idempotent;\n"
          "    }\n  }\n}\n");
  // Declared after nodes, so nginx is stopped before either node process is destroyed.
  Nginx nginx(dir, conf);
  // Waits at most 250 × 20 ms = 5 s for nginx to listen.
  for (int i = 0; i < 250 && !PortOpen(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(PortOpen(port))
      << ReadFile(dir + "/error.log") << ReadFile(dir + "/nginx.stderr");

  client::Config cfg;
  cfg.AppID = kAppId;
  cfg.Secret = kSecret;
  // Retries give the client room to resend a request that meets the node being stopped.
  cfg.Retry = 5;
  cfg.ReqTimeout = 15000;
  client::signService service = client::NewSignService(&cfg);
  // nginx's certificate chains to this test's root, so the client must trust ca.pem to connect to
  // localhost.
  service.SetCaFileForTesting(dir + "/ca.pem");
  cert::CertPtr trusted = Must(cert::parseCertificate(root.der));

  constexpr int kSignings = 12;
  std::vector<Bytes> digests;
  for (int i = 0; i < kSignings; ++i) {
    // Node 0 is stopped before signing 6 of 12, so signings 0 to 5 may reach either node and
    // signings 6 to 11 only node 1.
    if (i == kSignings / 2) {
      EXPECT_EQ(nodes[0]->Stop(), 0) << nodes[0]->Log();
    }
    // Each digest is 32 bytes all equal to i + 1, so each signing's entry is distinct in the audit
    // logs.
    Bytes digest(32, static_cast<uint8_t>(i + 1));
    protocol::PKCS7Req req;
    req.CertNumber = "3001";
    req.Data = Base64Encode(digest);
    req.TsaType = -1;
    StatusOr<std::string> sig = service.APIPKCS7Sign(
        "https://localhost:" + std::to_string(port), {}, req);
    ASSERT_TRUE(sig.ok()) << i << ": " << sig.status().message() << "\n"
                          << ReadFile(dir + "/error.log");
    // The response is Base64 of a PEM file; its first block is parsed as a signed envelope and
    // checked against the digest and the test root.
    StatusOr<Bytes> file = Base64Decode(*sig);
    ASSERT_TRUE(file.ok());
    std::optional<Bytes> der = DecodeFirstPemBlock(ToString(*file));
    ASSERT_TRUE(der.has_value());
    ByteView rest;
    auto env = isoverify::ParseSignedEnvelope(*der, &rest);
    ASSERT_TRUE(env.ok());
    EXPECT_EQ(isoverify::pkcs7SignatureVerifyWithSignData(env->content, digest,
                                                          {}, {trusted}),
              OkStatus())
        << i;
    digests.push_back(digest);
  }
  // Stopped before its audit log is read, so the log is read after the process has ended.
  nodes[1]->Stop();

  // Every signature, in exactly one audit log; each node served some.
  std::string logs[2] = {ReadFile(dir + "/node0-audit.jsonl"),
                         ReadFile(dir + "/node1-audit.jsonl")};
  int served[2] = {0, 0};
  for (const Bytes& d : digests) {
    // The needle is the audit entry's data field: the digest in lowercase hex.
    std::string needle = "\"data\":\"" + HexLower(d) + "\"";
    int found = 0;
    for (int n = 0; n < 2; ++n) {
      size_t at = logs[n].find(needle);
      if (at == std::string::npos) continue;
      ++found;
      ++served[n];
      // A second match after the first would mean the same digest was logged twice in one file.
      EXPECT_EQ(logs[n].find(needle, at + 1), std::string::npos);
      // If the match sits on the last line with no newline, eol is npos and substr takes the rest
      // of the log.
      size_t eol = logs[n].find('\n', at);
      EXPECT_NE(logs[n].substr(at, eol - at).find("\"outcome\":\"signed\""),
                std::string::npos);
    }
    EXPECT_EQ(found, 1) << HexLower(d);
  }
  // Node 1 is sure to serve signings 6 to 11; node 0 passes only if nginx sent it at least one of
  // the first six.
  EXPECT_GT(served[0], 0);
  EXPECT_GT(served[1], 0);
  for (const char* node : {"node0", "node1"}) {
    // Each node's audit log must also pass the server's own audit-verify command.
    RunResult v = e2e::Run(SignServerPath(),
                           {"audit-verify", dir + "/" + node + "-audit.jsonl"});
    EXPECT_EQ(v.status, 0) << v.out;
  }
  // The client spoke HTTP/2 to nginx.
  std::string proto = ReadFile(dir + "/proto.log");
  // A request over HTTP/1.1 would add a line starting with that protocol to proto.log.
  EXPECT_NE(proto.find("HTTP/2.0 "), std::string::npos) << proto;
  EXPECT_EQ(proto.find("HTTP/1.1 "), std::string::npos) << proto;
}

}  // namespace
}  // namespace tolvex::e2e
