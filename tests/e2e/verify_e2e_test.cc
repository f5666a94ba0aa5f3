// End-to-end runs of the verification: the tool against signature files made
// with the signature-file builder under roots that this process publishes in
// the tool's trusted directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "expected_output.h"
#include "published_signers.h"
#include "run_tool.h"
#include "signkit/signfile_builder.h"
#include "testkit/test_pki.h"

namespace tolvex::e2e {
namespace {

// Digests as the signature-file builder takes them.
Bytes Sha256Bytes(const std::string& data) { return ToBytes(Sha256(data)); }

// Lexically normalizes the path without touching the file system, collapsing repeated separators
// and "." segments, so expected digest lines use the same spelling as the file path handed to the
// tool.
std::string Clean(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

// Whether text is exactly one line for each label: the label, a decimal
// number of seconds and a line feed.
bool TimeLines(std::string_view text,
               std::initializer_list<std::string_view> labels) {
  // Labels are matched in the order given, and each must start exactly where the previous line
  // ended.
  for (std::string_view label : labels) {
    if (text.substr(0, label.size()) != label) return false;
    text.remove_prefix(label.size());
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      ++digits;
    }
    // Rejects a label with no digits after it, and rejects digits that run to the end of the text
    // without a line feed; for example "all time: 12" fails while "all time: 12\n" passes.
    if (digits == 0 || digits >= text.size() || text[digits] != '\n') {
      return false;
    }
    text.remove_prefix(digits + 1);
  }
  // Any text left after the last expected line makes the whole check fail.
  return text.empty();
}

// The tool's closing two timing lines, in this order and with nothing after them.
bool EndTimes(std::string_view text) {
  return TimeLines(text, {"verify time: ", "all time: "});
}

class VerifyE2eTest : public ::testing::Test {
 protected:
  // One set of published signers is shared by every test in the suite; it is created before the
  // first test and deleted after the last.
  static void SetUpTestSuite() {
    pki_ = new PublishedSigners(TrustDir(), "Verify E2E", "verify-e2e-");
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Each test gets a fresh directory, so the fixed names that Write uses never meet files left by
  // another test; within one test, each Write overwrites the same two files.
  void SetUp() override { dir_ = MakeTempDir(); }

  // Writes the file to verify and its signature file; gives their paths.
  std::pair<std::string, std::string> Write(const std::string& content,
                                            const std::string& signature) {
    // The signature sits beside the file under the same name plus "_sign"; only the file path is
    // normalized before it is returned.
    std::string file = dir_ + "/a.iso";
    WriteFile(file, content);
    WriteFile(file + "_sign", signature);
    return {Clean(file), file + "_sign"};
  }

  static PublishedSigners* pki_;
  std::string dir_;
};

PublishedSigners* VerifyE2eTest::pki_ = nullptr;

TEST_F(VerifyE2eTest, ValidRsaSignatureOfASmallFile) {
  const std::string content = "a small image\n";
  const Signer& s = pki_->rsa;
  // A single-certificate chain, the whole-file SHA-256 digest and an empty chunk digest make a
  // plain whole-file signature.
  auto [file, sig] =
      Write(content, Must(signkit::BuildSignFile(s.leaf.key.get(), {s.leaf.der},
                                                 Sha256Bytes(content), {})));
  RunResult r = RunTool({"-f", file, "-s", sig});
  std::string lines = DigestLines(file, Sha256(content), content.size());
  // ASSERT rather than EXPECT: the checks below slice the output at lines.size(), which only makes
  // sense once the digest lines are known to lead it.
  ASSERT_EQ(r.out.substr(0, lines.size()), lines) << r.out;
  EXPECT_TRUE(EndTimes(r.out.substr(lines.size()))) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(VerifyE2eTest, ValidSm2ChunkSignerOfAFourMebibyteFile) {
  // 4194304 bytes is exactly 4 MiB, so a chunk digest is built as well as the whole-file digest.
  const std::string content = Patterned(4194304);
  const Signer& s = pki_->sm2;
  const std::string chunk = ChunkSha256(content);
  auto [file, sig] = Write(
      content,
      Must(signkit::BuildSignFile(s.leaf.key.get(), {s.leaf.der, s.root.der},
                                  Sha256Bytes(content), ToBytes(chunk))));
  RunResult r = RunTool({"-f", file, "-s", sig});
  // If the output has no line feed, find gives npos and npos + 1 wraps to 0; TimeLines then sees
  // empty text and returns false, so the assertion fails cleanly.
  const size_t first = r.out.find('\n') + 1;
  // With a chunk signer, a "chunkTime:" line comes before the digest lines, and the chunk digest
  // is listed under the "[digestChunk]:" label.
  ASSERT_TRUE(TimeLines(r.out.substr(0, first), {"chunkTime:  "})) << r.out;
  std::string lines = DigestLines(file, chunk, 4194304, "[digestChunk]:");
  ASSERT_EQ(r.out.substr(first, lines.size()), lines) << r.out;
  EXPECT_TRUE(EndTimes(r.out.substr(first + lines.size()))) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(VerifyE2eTest, FailedChecksPrintTheirMessageTwice) {
  const std::string content = "the image\n";
  const std::string lines =
      DigestLines(Clean(dir_ + "/a.iso"), Sha256(content), content.size());
  const Signer& rsa = pki_->rsa;
  const Signer& untrusted = pki_->untrusted;
  // Other test processes publish roots in the same directory meanwhile, so
  // the untrusted signer's message is checked up to the count it gives.
  const std::string untrusted_head =
      "[ERR] pkcs#7: the sign certificate is not trusted: subject \"CN=Verify "
      "E2E Untrusted Signer\", issuer \"CN=Verify E2E Untrusted " +
      std::to_string(getpid()) + "\"; it does not chain to ";
  // Each case gives either an exact message (empty tail) or a required beginning and end, for
  // messages whose middle varies between runs.
  const struct {
    std::string signature;
    std::string message;  // the whole message, or its beginning
    std::string tail;     // and its end
    const char* reason;
  } cases[] = {
      {Must(signkit::BuildSignFile(rsa.leaf.key.get(), {rsa.leaf.der},
                                   Sha256Bytes("another image\n"), {})),
       "[ERR] pkcs#7: failed to compare code digest", "", "tampered file"},
      {Must(signkit::BuildSignFile(untrusted.leaf.key.get(),
                                   {untrusted.leaf.der, untrusted.root.der},
                                   Sha256Bytes(content), {})),
       untrusted_head, " trusted certificates loaded from " + TrustDir(),
       "untrusted signer"},
  };
  for (const auto& c : cases) {
    auto [file, sig] = Write(content, c.signature);
    RunResult r = RunTool({"-f", file, "-s", sig});
    ASSERT_EQ(r.out.substr(0, lines.size()), lines) << c.reason;
    const std::string rest = r.out.substr(lines.size());
    // Everything after the digest lines must contain at least one full line; the first one is
    // taken as the message.
    const size_t eol = rest.find('\n');
    ASSERT_NE(eol, std::string::npos) << r.out;
    const std::string message = rest.substr(0, eol);
    // The failure message must appear exactly twice, each time on its own line, with nothing else
    // after the digest lines.
    EXPECT_EQ(rest, message + "\n" + message + "\n") << c.reason;
    // rfind with a start position of 0 can match only at the beginning, so this checks for a
    // prefix.
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    if (c.tail.empty()) {
      EXPECT_EQ(message, c.message) << c.reason;
    } else {
      EXPECT_TRUE(message.ends_with(c.tail)) << message;
    }
    EXPECT_EQ(r.err, "") << c.reason;
    // Failed checks exit with status 255, and stderr stays empty.
    EXPECT_EQ(r.status, 255) << c.reason;
  }
}

TEST_F(VerifyE2eTest, UnreadableSignatureFilesPrintOneLine) {
  const std::string content = "the image\n";
  const std::string lines =
      DigestLines(Clean(dir_ + "/a.iso"), Sha256(content), content.size());
  const struct {
    std::string signature;
    std::string message;
  } cases[] = {
      {"this is no signature\n", "extract sign file failed!"},
      {signkit::ArmorPem(ToBytes("not DER at all")), "failed to verify pkcs7"},
  };
  for (const auto& c : cases) {
    auto [file, sig] = Write(content, c.signature);
    RunResult r = RunTool({"-f", file, "-s", sig});
    // Unlike failed checks, an unreadable signature file yields the digest lines followed by
    // exactly one message line.
    EXPECT_EQ(r.out, lines + c.message + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 255);
  }
}

}  // namespace
}  // namespace tolvex::e2e
