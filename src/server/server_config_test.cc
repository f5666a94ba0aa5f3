/*
 * Tests the server configuration's parsing, its key loading and its secret reading. Each test
 * writes a test PKI into a TempDir and builds YAML with testing::ConfigYaml, which appends extra
 * sections. It then edits that text by find-and-replace, so every replaced fragment must occur in
 * the base text. Parsing is given a path inside the directory, so relative file names in the YAML
 * resolve there. Error tests compare the "PATH:LINE: KEY: problem" messages, and their expected
 * line numbers follow the layout of ConfigYaml's text.
 */
#include "server/server_config.h"

#include <gtest/gtest.h>

#include "server/keyring.h"
#include "server/testing.h"

namespace tolvex::server {
namespace {

using testing::TempDir;

// Parses one configuration that sets a TCP and a Unix listener, TLS, limits and audit checkpoints.
// Then checks that check-config's description of the loaded keys and clients leaves out both
// client secrets.
TEST(ServerConfigTest, ReadsEverySetting) {
  TempDir dir;
  testing::TestPki pki(dir.path());
  std::string yaml = testing::ConfigYaml(dir.path(),
                                         "tls:\n  cert: t.crt\n  key: t.key\n"
                                         "limits:\n  workers: 4\n  queue: 2\n"
                                         "  max_body_bytes: 1048576\n");
  yaml.replace(
      yaml.find("  - tcp: 127.0.0.1:0\n"), 21,
      "  - tcp: \"[::1]:8443\"\n  - unix: s.sock\n    mode: \"0600\"\n");
  // Seven characters, "audit:\n", replaced by the same header followed by four checkpoint
  // settings.
  yaml.replace(
      yaml.find("audit:\n"), 7,
      "audit:\n  checkpoint_key: audit.pem\n"
      "  checkpoint_name: node.example/audit\n"
      "  checkpoint_every_lines: 10\n  checkpoint_every_seconds: 60\n");
  auto c = ParseServerConfig(yaml, dir / "config.yaml");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->node, "test-node");
  ASSERT_EQ(c->listeners.size(), 2u);
  EXPECT_EQ(c->listeners[0].host, "::1");
  EXPECT_EQ(c->listeners[0].port, 8443);
  EXPECT_TRUE(c->listeners[1].unix_socket);
  // A relative socket path such as s.sock resolves against the configuration's directory, like the
  // TLS and secret file names below.
  EXPECT_EQ(c->listeners[1].path, dir / "s.sock");
  EXPECT_EQ(c->listeners[1].mode, 0600);
  EXPECT_EQ(c->tls_cert_file, dir / "t.crt");
  EXPECT_EQ(c->limits.workers, 4);
  EXPECT_EQ(c->limits.queue, 2);
  EXPECT_EQ(c->limits.max_body_bytes, 1048576u);
  EXPECT_EQ(c->clients[1].secret.file, dir / "docs.secret");
  EXPECT_EQ(c->audit_checkpoint_key, dir / "audit.pem");
  EXPECT_EQ(c->audit_checkpoint_name, "node.example/audit");
  EXPECT_EQ(c->audit_checkpoint_every_lines, 10u);
  EXPECT_EQ(c->audit_checkpoint_every_seconds, 60);

  // check-config's text names keys and clients and never a secret.
  auto ring = LoadKeyring(*c);
  ASSERT_TRUE(ring.ok()) << ring.status().message();
  std::string text = DescribeConfig(*c, **ring);
  EXPECT_NE(text.find("key 2001: RSA 2048 key from " + dir / "rsa.key"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("key 2002: SM2 key from "), std::string::npos) << text;
  EXPECT_NE(
      text.find("client docs-ci: certificate numbers 2002; rate unlimited"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find(testing::kSecret), std::string::npos);
  EXPECT_EQ(text.find(testing::kOtherSecret), std::string::npos);
}

// check-config and the start load the keys as LoadKeyring does: a chain
// file whose second certificate does not decode is refused, never loaded as
// a shorter chain.
TEST(ServerConfigTest, AChainWithABrokenCertificateIsRefused) {
  TempDir dir;
  testing::TestPki pki(dir.path());
  auto c = ParseServerConfig(testing::ConfigYaml(dir.path()), dir / "c.yaml");
  ASSERT_TRUE(c.ok()) << c.status().message();
  std::string chain = testkit::ReadText(dir / "rsa-chain.pem");
  // Searching from offset 1 skips the marker at offset 0, so this finds the second certificate of
  // the chain.
  const size_t root = chain.find("-----BEGIN CERTIFICATE-----", 1);
  ASSERT_NE(root, std::string::npos);
  // Puts '!', which is not a base64 character, into the second certificate's body. The file then
  // still holds two certificates, but the second one cannot be decoded.
  chain[chain.find('\n', root) + 5] = '!';
  testing::WriteText(dir / "rsa-chain.pem", chain);
  auto ring = LoadKeyring(*c);
  ASSERT_FALSE(ring.ok());
  EXPECT_NE(ring.status().message().find(
                dir / "rsa-chain.pem: certificate 2 does not decode"),
            std::string::npos)
      << ring.status().message();
}

// Each broken configuration names the file, the line and the key.
TEST(ServerConfigTest, ErrorsNameFileLineAndKey) {
  TempDir dir;
  const std::string good = testing::ConfigYaml(dir.path());
  // Returns the base YAML with the first occurrence of from replaced. A fragment missing from the
  // base is reported as a failure naming that fragment.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string y = good;
    size_t at = y.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return y.replace(at, from.size(), to);
  };
  const std::string f = dir / "c.yaml";
  struct Case {
    std::string yaml;
    std::string message;
  } cases[] = {
      {"listen: [", f + ":1: not YAML: "},
      {with("  - tcp: 127.0.0.1:0", "  - tcp: localhost"),
       f + ":3: listen[0].tcp: must be ADDRESS:PORT"},
      {with("  - tcp: 127.0.0.1:0", "  - tcp: 127.0.0.1:70000"),
       f + ":3: listen[0].tcp: the port must be 0 to 65535"},
      {with("audit:\n", "audit:\n  rotate: yes\n"),
       f + ":5: audit.rotate: unknown key"},
      {with("audit:\n", "audit:\n  checkpoint_name: a\n"),
       f + ":5: audit.checkpoint_name: needs audit.checkpoint_key"},
      {with("audit:\n", "audit:\n  checkpoint_key: k.pem\n"),
       f + ":5: audit.checkpoint_name: is missing"},
      {with("audit:\n",
            "audit:\n  checkpoint_key: k.pem\n  checkpoint_name: a+b\n"),
       f + ":6: audit.checkpoint_name: must have no spaces"},
      {with("audit:\n", "audit:\n  checkpoint_every_lines: 0\n"),
       f + ":5: audit.checkpoint_every_lines: must be a whole number from 1"},
      {with("    key_file: " + dir / "rsa.key\n", ""),
       f + ":7: keys[0]: key_file or pkcs11 is missing"},
      {with("  - cert_number: \"2002\"", "  - cert_number: \"2001\""),
       f + ":10: keys[1].cert_number: certificate number 2001 is given twice"},
      {with("    certs: [\"2002\"]", "    certs: [\"2003\"]"),
       f + ":19: clients[1].certs[0]: no key has certificate number 2003"},
      {with("    secret_file: docs.secret\n", ""),
       f + ":17: clients[1]: secret_file or secret_credential is missing"},
      {with("    secret_file: docs.secret", "    secret_credential: a/b"),
       f + ":18: clients[1].secret_credential: must be a name, not a path"},
      {with("node: test-node\n", "node: test-node\nlimits:\n  workers: 0\n"),
       f + ":3: limits.workers: must be a whole number from 1 to 1024"},
      {with("    key_file: " + dir / "rsa.key",
            "    pkcs11:\n      module: /m.so\n      token: t\n      pin_file: "
            "p"),
       f + ":10: keys[0].pkcs11: key_label or key_id is missing"},
  };
  // Only the start of each message is compared, so an expected message may be a prefix of the full
  // text.
  for (const Case& c : cases) {
    auto r = ParseServerConfig(c.yaml, f);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_TRUE(r.status().message().starts_with(c.message))
        << r.status().message() << "\nwanted: " << c.message;
  }
}

TEST(ServerConfigTest, SharedStoreIsMemoryUnlessRedisIsNamed) {
  TempDir dir;
  const std::string f = dir / "c.yaml";
  // With no shared_store section the type stays kMemory.
  auto plain = ParseServerConfig(testing::ConfigYaml(dir.path()), f);
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(plain->shared_store.type, SharedStoreConfig::Type::kMemory);

  // A bracketed IPv6 address with a port splits into host "::1" and port 6380. A relative
  // password_file resolves against the directory, like the other files.
  auto tcp = ParseServerConfig(
      testing::ConfigYaml(dir.path(),
                          "shared_store:\n  type: redis\n"
                          "  address: \"[::1]:6380\"\n"
                          "  password_file: redis.password\n  user: tolvex\n"
                          "  namespace: sign-prod\n  timeout_ms: 250\n"
                          "  max_entries_per_appid: 5000\n"),
      f);
  ASSERT_TRUE(tcp.ok()) << tcp.status().message();
  const SharedStoreConfig& s = tcp->shared_store;
  EXPECT_EQ(s.type, SharedStoreConfig::Type::kRedis);
  EXPECT_EQ(s.host, "::1");
  EXPECT_EQ(s.port, 6380);
  ASSERT_TRUE(s.password.has_value());
  EXPECT_EQ(s.password->file, dir / "redis.password");
  EXPECT_EQ(s.user, "tolvex");
  EXPECT_EQ(s.key_namespace, "sign-prod");
  EXPECT_EQ(s.timeout_ms, 250);
  EXPECT_EQ(s.max_entries_per_appid, 5000);

  // A Unix socket replaces address. With no password setting, password stays empty, meaning no
  // AUTH, and key_namespace keeps its default.
  auto unix_socket = ParseServerConfig(
      testing::ConfigYaml(dir.path(),
                          "shared_store:\n  type: redis\n"
                          "  unix: /run/redis/redis-server.sock\n"),
      f);
  ASSERT_TRUE(unix_socket.ok()) << unix_socket.status().message();
  EXPECT_EQ(unix_socket->shared_store.unix_path,
            "/run/redis/redis-server.sock");
  EXPECT_FALSE(unix_socket->shared_store.password.has_value());
  EXPECT_EQ(unix_socket->shared_store.key_namespace, "tolvex-sign");

  // Each section follows "shared_store:\n". Line numbers are not checked here, only that the
  // message holds the text and starts with the file's path.
  struct Case {
    std::string section;
    std::string message;
  } cases[] = {
      {"  type: sqlite\n", "shared_store.type: must be memory or redis"},
      {"  address: 127.0.0.1:6379\n", "shared_store.type: is missing"},
      {"  type: memory\n  address: 127.0.0.1:6379\n",
       "shared_store.address: applies to type redis only"},
      {"  type: redis\n", "shared_store: address or unix is missing"},
      {"  type: redis\n  address: 127.0.0.1:6379\n  unix: /r.sock\n",
       "shared_store: give address or unix, not both"},
      {"  type: redis\n  address: redis.internal\n",
       "shared_store.address: must be HOST:PORT"},
      {"  type: redis\n  address: 127.0.0.1:0\n",
       "shared_store.address: the port must be 1 to 65535"},
      {"  type: redis\n  address: 127.0.0.1:6379\n  password: hunter2\n",
       "shared_store.password: unknown key"},
      {"  type: redis\n  address: 127.0.0.1:6379\n  password_file: p\n"
       "  password_credential: p\n",
       "shared_store.password_credential: give password_file or "
       "password_credential, not both"},
      {"  type: redis\n  address: 127.0.0.1:6379\n  user: tolvex\n",
       "shared_store.user: needs password_file or password_credential"},
      {"  type: redis\n  address: 127.0.0.1:6379\n  namespace: a b\n",
       "shared_store.namespace: must be up to 64 letters"},
      {"  type: redis\n  address: 127.0.0.1:6379\n  timeout_ms: 0\n",
       "shared_store.timeout_ms: must be a whole number from 10 to 60000"},
      {"  type: redis\n  address: 127.0.0.1:6379\n"
       "  max_entries_per_appid: 1\n",
       "shared_store.max_entries_per_appid: must be a whole number from 16"},
  };
  for (const Case& c : cases) {
    auto r = ParseServerConfig(
        testing::ConfigYaml(dir.path(), "shared_store:\n" + c.section), f);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_NE(r.status().message().find(c.message), std::string::npos)
        << r.status().message() << "\nwanted: " << c.message;
    EXPECT_TRUE(r.status().message().starts_with(f + ":"))
        << r.status().message();
  }
}

TEST(ServerConfigTest, SecretsComeFromPrivateFilesOrCredentials) {
  TempDir dir;
  // The fields are, in order, the file, the credential name (empty here) and the "where" that
  // prefixes every error message.
  SecretSource s{dir / "s", "", "c.yaml:3: clients[0].secret_file"};
  // Mode 0640 lets the group read the file, so ReadSecret refuses it with the exact message
  // checked next.
  testing::WriteText(s.file, "abc\n\n");
  ::chmod(s.file.c_str(), 0640);
  auto r = ReadSecret(s);
  EXPECT_EQ(r.status().message(),
            "c.yaml:3: clients[0].secret_file: " + s.file +
                " may be read by others than its owner; make it mode 0600 "
                "(chmod 600)");
  ::chmod(s.file.c_str(), 0400);
  // Mode 0400 is stricter than 0600 and is accepted. Trailing line breaks are stripped, so
  // "abc\n\n" reads as "abc".
  ASSERT_TRUE(ReadSecret(s).ok());
  EXPECT_EQ(*ReadSecret(s), "abc");
  // A file holding only "\n" is empty once its line breaks are stripped, and is refused.
  testing::WritePrivate(s.file, "\n");
  EXPECT_NE(ReadSecret(s).status().message().find(" is empty"),
            std::string::npos);

  // A credential source has no file and is read by name from $CREDENTIALS_DIRECTORY. With the
  // variable unset, ReadSecret fails instead of guessing a directory.
  SecretSource cred{"", "app.secret", "c.yaml:4: clients[0].secret_credential"};
  ::unsetenv("CREDENTIALS_DIRECTORY");
  EXPECT_NE(ReadSecret(cred).status().message().find(
                "CREDENTIALS_DIRECTORY is not set"),
            std::string::npos);
  ::setenv("CREDENTIALS_DIRECTORY", dir.path().c_str(), 1);
  // With the directory set, the credential app.secret is dir/app.secret, itself written with
  // private permissions. The variable is unset afterwards so that later tests in the process do
  // not see it.
  testing::WritePrivate(dir / "app.secret", "from-credential");
  EXPECT_EQ(*ReadSecret(cred), "from-credential");
  ::unsetenv("CREDENTIALS_DIRECTORY");
}

}  // namespace
}  // namespace tolvex::server
