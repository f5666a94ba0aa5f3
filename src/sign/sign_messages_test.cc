// The messages of signing runs that cannot start or cannot reach the
// service, checked in full through the run sequence.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/print.h"
#include "client/sign.h"
#include "client/testing.h"
#include "sha256/testing.h"
#include "sign/run.h"

namespace tolvex::sign {
namespace {

using client::testing::FdCapture;
using client::testing::LocalServer;
using client::testing::ProxyEnv;
using client::testing::TempDir;
using client::testing::WriteText;
using testkit::Lines;

// Runs Main end to end for each configuration case with stdout and stderr captured, then checks
// the whole printed text, the exit status 255 and whether stderr holds exactly one attempt line or
// nothing.
TEST(SignMessagesTest, ConfigurationAndTransferMessages) {
  ProxyEnv env;
  TempDir dir;
  client::testing::TlsFiles tls = client::testing::MakeTlsFiles(dir);
  // The test expects the system not to trust this server's certificate (see tls_error), so the
  // "tls.yaml" case fails at the handshake; the handler answers "{}" to any POST.
  LocalServer https(std::make_unique<httplib::SSLServer>(
      tls.server_cert.c_str(), tls.server_key.c_str()));
  https.server().Post(".*", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{}", "application/json");
  });
  https.Start();

  const std::string file = dir.File("a.iso");
  WriteText(file, "abc");
  StatusOr<Bytes> digest = sha256::testing::Sha256File(file);
  ASSERT_TRUE(digest.ok());
  // Built the way clientSign prints its digest line for the 3-byte file, so stdout can be compared
  // in full.
  const std::string digest_line =
      FormatLine({file, "\n[digest]:", *digest, "\n[fileSize]:", 3});
  const std::string url = https.Url("https") + "/api/v1/pkcs7/sign";
  // The same text ends both the run's stdout and the single stderr attempt line for the untrusted
  // certificate.
  const std::string tls_error =
      "POST \"" + url +
      "\": SSL certificate problem: unable to get local issuer certificate; "
      "the server's certificate must be issued for its host name and chain "
      "to one of the system's trusted root certificates";

  // Cases that reach the signing run print the digest line and the two progress lines before the
  // host's message; the malformed YAML case stops earlier and prints neither.
  const std::string request = digest_line + "这里吗\n是这里\n";
  const std::string failed = "[qv ERR] failed to sign the elf\n";
  const struct {
    const char* name;
    std::string yaml;
    std::string out;      // the configuration's path stands for %s
    std::string attempt;  // the one attempt line ends in this
    const char* why;
  } cases[] = {
      {"broken.yaml", "cert: c\nhost: [a\n",
       "yaml: %s: line 3: end of sequence flow not found\n", "",
       "malformed YAML: the reader's text after the file and line"},
      // A host that cannot be reached takes the place of the transfer error
      // in the run's sequence, and no attempt is made.
      {"nohost.yaml", "cert: c\nHost: https://127.0.0.1\n",
       request +
           "%s: host is empty; it must be the signing service's address, "
           "beginning with https:// or http://\n" +
           failed,
       "", "no host key (keys are lower case)"},
      {"bare.yaml", "host: signer:pw@127.0.0.1:9\n",
       request +
           "%s: host \"signer:***@127.0.0.1:9\" does not begin with https:// "
           "or http://\n" +
           failed,
       "", "host without a scheme, its password hidden"},
      // An untrusted certificate cannot heal by waiting: one attempt.
      {"tls.yaml", "host: " + https.Url("https") + "\n",
       request + tls_error + "\n" + failed, tls_error,
       "a server certificate the system does not trust"},
  };
  for (const auto& c : cases) {
    const std::string conf = dir.File(c.name);
    WriteText(conf, c.yaml);
    std::string want = c.out;
    // Only the first "%s" is replaced; each expectation holds at most one.
    if (size_t at = want.find("%s"); at != std::string::npos) {
      want.replace(at, 2, conf);
    }
    FdCapture out(1);
    FdCapture err(2);
    int status = Main({"-f", file, "--conf", conf, "-s", file + "_sign"});
    std::string err_text = err.Text();
    EXPECT_EQ(out.Text(), want) << c.why;
    EXPECT_EQ(status, 255) << c.why;
    // An empty attempt means no request was tried, so nothing may reach stderr.
    if (std::string(c.attempt).empty()) {
      EXPECT_EQ(err_text, "") << c.why;
      continue;
    }
    std::vector<std::string> lines = Lines(err_text);
    ASSERT_EQ(lines.size(), 1u) << err_text;
    // Only the end of the line is compared, since its start is not fixed here; "Attempt 1" shows
    // the single try.
    EXPECT_TRUE(lines[0].ends_with(" ERROR " + c.attempt + ", Attempt 1"))
        << lines[0];
  }
}

}  // namespace
}  // namespace tolvex::sign
