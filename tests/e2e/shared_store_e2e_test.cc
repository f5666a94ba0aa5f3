// tolvex-sign-server with its repeat store in a redis-server of the test's
// own: the node is ready while the store answers, not ready (and says why,
// in /readyz, /metrics and its log) while it is down, and ready again by
// itself once it is back on the same port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "run_tool.h"
#include "server/redis_testing.h"
#include "server_process.h"
#include "testkit/test_pki.h"

namespace tolvex::e2e {
namespace {

constexpr char kPassword[] = "e2e-redis-password-2c";

// A GET of path on 127.0.0.1:port: the status line and body, as sent.
std::string Get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Connection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    }
  }
  ::close(fd);
  return out;
}

// Polls /readyz for up to 20 s until its status line starts with status.
bool ReadyzBecomes(int port, const std::string& status) {
  for (int i = 0; i < 200; ++i) {
    if (Get(port, "/readyz").starts_with("HTTP/1.1 " + status)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(SharedStoreE2eTest, ANodeIsReadyOnlyWhileItsSharedStoreAnswers) {
  if (!server::testing::HaveRedis()) GTEST_SKIP() << server::testing::kNoRedis;
  const std::string dir = MakeTempDir();
  server::testing::RedisServer redis(dir, kPassword);

  auto root = testkit::MakeRoot(testkit::KeyType::kRsa2048, "Store E2E Root");
  ASSERT_TRUE(root.ok());
  auto leaf =
      testkit::MakeLeaf(testkit::KeyType::kRsa2048, "Store E2E Signer", *root);
  ASSERT_TRUE(leaf.ok());
  auto key = testkit::PrivateKeyPem(leaf->key.get());
  ASSERT_TRUE(key.ok());
  WriteFile(dir + "/signer.key", *key);
  WriteFile(dir + "/chain.pem", leaf->pem + root->pem);
  WriteFile(dir + "/app.secret", "store-e2e-secret-0123\n");
  for (const char* f : {"/signer.key", "/app.secret"}) {
    ::chmod((dir + f).c_str(), 0600);
  }
  WriteFile(dir + "/server.yaml",
            "node: store-node\n"
            "listen:\n  - tcp: 127.0.0.1:0\n"
            "audit:\n  file: audit.jsonl\n"
            "keys:\n  - cert_number: \"2001\"\n    chain: chain.pem\n"
            "    key_file: signer.key\n"
            "clients:\n  - appid: store-app\n    secret_file: app.secret\n"
            "    certs: [\"2001\"]\n"
            "shared_store:\n  type: redis\n  address: 127.0.0.1:" +
                std::to_string(redis.port()) +
                "\n  password_file: " + redis.password_file() +
                "\n  namespace: e2e\n  timeout_ms: 300\n");

  // check-config reads the password file as the start does.
  ::chmod(redis.password_file().c_str(), 0644);
  RunResult check =
      e2e::Run(SignServerPath(), {"check-config", dir + "/server.yaml"});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.err.find(redis.password_file() +
                           " may be read by others than its owner"),
            std::string::npos)
      << check.err;
  ::chmod(redis.password_file().c_str(), 0600);

  SignServerProcess node(dir + "/server.yaml", dir, "node");
  EXPECT_TRUE(ReadyzBecomes(node.port(), "200")) << node.Log();
  EXPECT_NE(Get(node.port(), "/metrics").find("tolvex_sign_shared_store_up 1"),
            std::string::npos);

  redis.Stop();
  ASSERT_TRUE(ReadyzBecomes(node.port(), "503")) << node.Log();
  EXPECT_NE(Get(node.port(), "/readyz")
                .find(R"("reason":"the shared store cannot be reached")"),
            std::string::npos);
  EXPECT_NE(Get(node.port(), "/metrics").find("tolvex_sign_shared_store_up 0"),
            std::string::npos);
  EXPECT_TRUE(node.WaitForLog("shared store redis at 127.0.0.1:" +
                              std::to_string(redis.port()) + " unreachable"));

  redis.Start();
  EXPECT_TRUE(ReadyzBecomes(node.port(), "200")) << node.Log();
  EXPECT_NE(Get(node.port(), "/metrics").find("tolvex_sign_shared_store_up 1"),
            std::string::npos);
  EXPECT_EQ(node.Log().find(kPassword), std::string::npos);
  EXPECT_EQ(node.Stop(), 0);
}

}  // namespace
}  // namespace tolvex::e2e
