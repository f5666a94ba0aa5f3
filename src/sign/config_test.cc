/*
 * Tests ParseSignConfig on accepted and refused YAML, and CheckServiceHost on accepted and refused
 * addresses. Every case uses one fixed configuration path, which appears in each expected message.
 * Each table row carries a reason that labels a failure.
 */
#include "sign/config.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::sign {
namespace {

// The path only names the source in messages; no file is read.
constexpr char kPath[] = "/etc/tolvex/sign.yaml";

struct Case {
  std::string yaml;
  SignConfig want;
  const char* why;
};

TEST(ParseSignConfigTest, FillsMembersByLowerCaseKey) {
  // Each row gives the YAML text, the four expected members in the order Host, Cert, Appid,
  // Secret, and a reason. The scalar row shows that 0012, true and 1.50 stay as written rather
  // than becoming numbers or booleans.
  const Case cases[] = {
      {"host: http://127.0.0.1:8080\ncert: C1\nappid: app\nsecret: s3\n",
       {"http://127.0.0.1:8080", "C1", "app", "s3"},
       "all four keys"},
      {"", {}, "empty file"},
      {"# only a comment\n\n", {}, "only comments"},
      {"~\n", {}, "null document"},
      {"---\n", {}, "empty document"},
      {"Host: h\nHOST: h\ncert: c\n", {"", "c", "", ""}, "keys are lower case"},
      {"other: x\nlist: [1, 2]\nmap: {a: b}\nappid: a\n",
       {"", "", "a", ""},
       "unknown keys are ignored whatever their value"},
      {"cert: 0012\nappid: true\nsecret: 1.50\nhost: 0x1F\n",
       {"0x1F", "0012", "true", "1.50"},
       "scalars as written"},
      {"host:\ncert: ~\nappid: null\nsecret: \"null\"\n",
       {"", "", "", "null"},
       "null values leave members empty; quoted null is text"},
      {"host: 'a: b'\ncert: \"x\\ty\"\n", {"a: b", "x\ty", "", ""}, "quoted"},
      {"secret: |\n  line1\n  line2\n",
       {"", "", "", "line1\nline2\n"},
       "block scalar"},
      {"{host: h, cert: c}", {"h", "c", "", ""}, "flow mapping"},
      {"host: a\n---\nhost: b\n", {"a", "", "", ""}, "first document only"},
      {"base: &b x\nhost: *b\n", {"x", "", "", ""}, "alias"},
  };
  for (const auto& c : cases) {
    StatusOr<SignConfig> got = ParseSignConfig(c.yaml, kPath);
    // ASSERT stops the test at the first failed parse, so the rows after it go unchecked.
    ASSERT_TRUE(got.ok()) << c.why << ": " << got.status().message();
    EXPECT_EQ(got->Host, c.want.Host) << c.why;
    EXPECT_EQ(got->Cert, c.want.Cert) << c.why;
    EXPECT_EQ(got->Appid, c.want.Appid) << c.why;
    EXPECT_EQ(got->Secret, c.want.Secret) << c.why;
  }
}

struct ErrorCase {
  std::string yaml;
  std::string message;
  const char* why;
};

TEST(ParseSignConfigTest, RefusesWrongShapesAndMalformedYaml) {
  const ErrorCase cases[] = {
      {"host: [a, b]\n",
       "yaml: /etc/tolvex/sign.yaml: line 1: cannot unmarshal !!seq into "
       "string",
       "list value"},
      {"cert: c\nhost:\n  a: b\n",
       "yaml: /etc/tolvex/sign.yaml: line 3: cannot unmarshal !!map into "
       "string",
       "mapping value"},
      {"- host\n- cert\n",
       "yaml: /etc/tolvex/sign.yaml: line 1: cannot unmarshal !!seq into "
       "SignConfig",
       "top-level list"},
      {"just text\n",
       "yaml: /etc/tolvex/sign.yaml: line 1: cannot unmarshal !!str into "
       "SignConfig",
       "top-level scalar"},
      {"12\n",
       "yaml: /etc/tolvex/sign.yaml: line 1: cannot unmarshal !!str into "
       "SignConfig",
       "top-level number"},
  };
  for (const auto& c : cases) {
    StatusOr<SignConfig> got = ParseSignConfig(c.yaml, kPath);
    ASSERT_FALSE(got.ok()) << c.why;
    EXPECT_EQ(got.status().message(), c.message) << c.why;
  }
  // Syntax errors carry the reader's own text after the line.
  for (const char* bad : {"host: [a\n", "a: b\n c\nd: : e\n",
                          "host: a\n  cert: b\n", "\t- x: y\n"}) {
    // Only the prefix is compared, since the rest of each message is yaml-cpp's own text.
    StatusOr<SignConfig> got = ParseSignConfig(bad, kPath);
    ASSERT_FALSE(got.ok()) << bad;
    // rfind from position 0 matches only at the start, so a result of 0 means the message begins
    // with the prefix.
    EXPECT_EQ(
        got.status().message().rfind("yaml: /etc/tolvex/sign.yaml: line ", 0),
        0u)
        << got.status().message();
  }
}

TEST(CheckServiceHostTest, HostMustBeAnHttpOrHttpsAddress) {
  // An empty expected message marks an accepted host, and the accepted status is expected to carry
  // an empty message too.
  const struct {
    std::string host;
    std::string message;  // empty when accepted
    const char* why;
  } cases[] = {
      {"https://sign.example:8443/base", "", "https"},
      {"http://127.0.0.1:8080", "", "http"},
      {"HTTPS://sign.example", "", "schemes ignore case"},
      {"",
       "/etc/tolvex/sign.yaml: host is empty; it must be the signing "
       "service's address, beginning with https:// or http://",
       "missing or empty key"},
      {"sign.example:8443",
       "/etc/tolvex/sign.yaml: host \"sign.example:8443\" does not begin "
       "with https:// or http://",
       "no scheme"},
      {"ftp://sign.example",
       "/etc/tolvex/sign.yaml: host \"ftp://sign.example\" does not begin "
       "with https:// or http://",
       "another scheme"},
      {"http:/sign.example",
       "/etc/tolvex/sign.yaml: host \"http:/sign.example\" does not begin "
       "with https:// or http://",
       "one slash"},
      {"u:pw@sign.example\t",
       "/etc/tolvex/sign.yaml: host \"u:***@sign.example\\t\" does not begin "
       "with https:// or http://",
       "password hidden, control characters escaped"},
  };
  // The last row's expected text shows the password masked by RedactUrl and the tab escaped by
  // Quote.
  for (const auto& c : cases) {
    SignConfig config;
    config.Host = c.host;
    Status got = CheckServiceHost(config, kPath);
    EXPECT_EQ(got.ok(), c.message.empty()) << c.why;
    EXPECT_EQ(got.message(), c.message) << c.why;
  }
}

}  // namespace
}  // namespace tolvex::sign
