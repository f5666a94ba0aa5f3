/*
 * Checks ParseServiceConfig and IsLoopbackAddress. One full config has every member set. A minimal
 * one checks the defaults. A table of bad configs checks the exact message of each. A YAML syntax
 * error must come back as an error, and a set of literals checks the loopback test.
 */
#include "sign_service/service_config.h"

#include <gtest/gtest.h>

namespace tolvex::signservice {
namespace {

// The text has a trailing-slash prefix, an unquoted appid that looks numeric, an empty secret, and
// both relative and absolute file names.
constexpr char kGood[] = R"(
listen: 127.0.0.2
port: 8443
prefix: /signer/
timestamp_window: 60
apps:
  - appid: app-1
    secret: s3cret
  - appid: 0012
    secret: ""
signers:
  - cert_number: "1001"
    key: keys/signer.key
    chain: /etc/chain.pem
tls:
  cert: tls.crt
  key: tls.key
)";

TEST(ServiceConfigTest, ParsesEveryMemberAndResolvesRelativeFiles) {
  // With base "/srv/demo", relative names are joined to it and /etc/chain.pem stays as it is.
  StatusOr<ServiceConfig> cfg = ParseServiceConfig(kGood, "/srv/demo");
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->listen, "127.0.0.2");
  EXPECT_EQ(cfg->port, 8443);
  EXPECT_EQ(cfg->prefix, "/signer");
  EXPECT_EQ(cfg->timestamp_window, 60);
  ASSERT_EQ(cfg->apps.size(), 2u);
  EXPECT_EQ(cfg->apps[0].appid, "app-1");
  EXPECT_EQ(cfg->apps[0].secret, "s3cret");
  EXPECT_EQ(cfg->apps[1].appid, "0012");  // text as written, not a number
  ASSERT_EQ(cfg->signers.size(), 1u);
  EXPECT_EQ(cfg->signers[0].cert_number, "1001");
  EXPECT_EQ(cfg->signers[0].key_file, "/srv/demo/keys/signer.key");
  EXPECT_EQ(cfg->signers[0].chain_file, "/etc/chain.pem");
  EXPECT_EQ(cfg->tls_cert_file, "/srv/demo/tls.crt");
  EXPECT_EQ(cfg->tls_key_file, "/srv/demo/tls.key");
}

// Only apps and signers are required; every other member takes its default.
TEST(ServiceConfigTest, DefaultsApplyToMissingMembers) {
  StatusOr<ServiceConfig> cfg = ParseServiceConfig(
      "apps: [{appid: a, secret: b}]\n"
      "signers: [{cert_number: '1', key: k, chain: c}]\n",
      "d");
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->listen, "127.0.0.1");
  EXPECT_EQ(cfg->port, 0);
  EXPECT_EQ(cfg->prefix, "");
  EXPECT_EQ(cfg->timestamp_window, 300);
  EXPECT_TRUE(cfg->tls_cert_file.empty());
}

// rest supplies valid apps and signers, so in most cases only the key under test can fail. Apps
// written as {appid: a} without a secret are valid, so those cases fail on their signers or appids
// instead.
TEST(ServiceConfigTest, RefusesBadConfigurations) {
  const std::string rest =
      "apps: [{appid: a, secret: b}]\n"
      "signers: [{cert_number: '1', key: k, chain: c}]\n";
  struct Case {
    std::string yaml;
    std::string message;
    const char* reason;
  } cases[] = {
      {"listen: 0.0.0.0\n" + rest, "config: listen must be a loopback address",
       "any address"},
      {"listen: 192.168.1.5\n" + rest,
       "config: listen must be a loopback address", "a LAN address"},
      {"listen: localhost\n" + rest,
       "config: listen must be a loopback address", "a name, not a literal"},
      {"port: 70000\n" + rest, "config: port out of range", "port too large"},
      {"port: http\n" + rest, "config: port must be an integer",
       "port not a number"},
      {"prefix: api\n" + rest, "config: prefix must begin with /",
       "relative prefix"},
      {"timestamp_window: -1\n" + rest,
       "config: timestamp_window must not be negative", "negative window"},
      {"listen: [127.0.0.1]\n" + rest, "config: listen must be a scalar",
       "list for a scalar"},
      {"signers: [{cert_number: '1', key: k, chain: c}]\n",
       "config: apps must be a non-empty list", "no apps"},
      {"apps: [{appid: a, secret: b}]\n",
       "config: signers must be a non-empty list", "no signers"},
      {"apps: [{secret: b}]\nsigners: [{cert_number: '1', key: k, chain: c}]\n",
       "config: an app has no appid", "app without appid"},
      {"apps: [{appid: a}, {appid: a}]\n"
       "signers: [{cert_number: '1', key: k, chain: c}]\n",
       "config: appid listed twice", "duplicate appid"},
      {"apps: [{appid: a}]\nsigners: [{cert_number: '1', key: k}]\n",
       "config: a signer needs key and chain", "signer without chain"},
      {"apps: [{appid: a}]\nsigners: [{cert_number: '1', key: k, chain: c},"
       " {cert_number: '1', key: k, chain: c}]\n",
       "config: cert_number listed twice", "duplicate cert number"},
      {rest + "tls: {cert: t.crt}\n", "config: tls needs cert and key",
       "tls without key"},
      {"- a\n- b\n", "config: the top level must be a mapping", "a list"},
  };
  // ASSERT stops at the first case that parses, and reason names which case it was.
  for (const Case& c : cases) {
    StatusOr<ServiceConfig> cfg = ParseServiceConfig(c.yaml, "/d");
    ASSERT_FALSE(cfg.ok()) << c.reason;
    EXPECT_EQ(cfg.status().message(), c.message) << c.reason;
  }
}

TEST(ServiceConfigTest, YamlSyntaxErrorIsAnErrorNotAnException) {
  // The unclosed flow list makes YAML::Load throw. The parser must return that as a "config: "
  // status rather than let the exception escape.
  StatusOr<ServiceConfig> cfg = ParseServiceConfig("apps: [unclosed\n", "/d");
  ASSERT_FALSE(cfg.ok());
  EXPECT_TRUE(cfg.status().message().starts_with("config: "));
}

TEST(ServiceConfigTest, LoopbackAddresses) {
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.255.0.9"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  EXPECT_FALSE(IsLoopbackAddress("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackAddress("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackAddress("::"));
  // This is an IPv4-mapped IPv6 address, which counts as false because only ::1 is accepted for
  // IPv6.
  EXPECT_FALSE(IsLoopbackAddress("::ffff:127.0.0.1"));
  EXPECT_FALSE(IsLoopbackAddress("localhost"));
  EXPECT_FALSE(IsLoopbackAddress(""));
}

}  // namespace
}  // namespace tolvex::signservice
