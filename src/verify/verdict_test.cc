/*
 * Checks that each reason maps to its code, verdict word and exit status, that CombinedStatus
 * ranks statuses, and both renderings of a verdict. The rendering tests share an SM2 root and
 * leaf, issued once per suite through testkit and parsed into certificates. They compare a fully
 * filled good verdict with a sparse missing-signature one. Text checks search for exact padded
 * lines. JSON checks parse the output back and compare member order, values and nulls.
 */
#include "verify/verdict.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testkit/test_pki.h"

namespace tolvex::verify {
namespace {

using Json = nlohmann::ordered_json;

// Aborts rather than failing a test, because it runs from suite setup, where no test assertion
// applies.
cert::CertPtr Parse(const testkit::Issued& issued) {
  StatusOr<cert::CertPtr> c = cert::parseCertificate(issued.der);
  if (!c.ok()) std::abort();
  return *c;
}

// The hex of the 32 octets 0xab that the verdicts below carry.
std::string AbHex() {
  // Each 0xab octet renders as "ab", so 32 repetitions give the 64 hex characters of Bytes(32,
  // 0xab).
  std::string s;
  for (int i = 0; i < 32; ++i) s += "ab";
  return s;
}

// One row per enumerator, 15 in all. A reason added later is not covered until it gets a row here.
TEST(VerdictTest, EveryReasonHasACodeAVerdictAndAStatus) {
  const struct {
    Reason reason;
    const char* code;
    const char* verdict;
    int status;
  } cases[] = {
      {Reason::kOk, "ok", "good", 0},
      {Reason::kSkipped, "skipped", "skipped", 0},
      {Reason::kMismatch, "mismatch", "bad", 1},
      {Reason::kInvalid, "invalid", "bad", 1},
      {Reason::kUntrusted, "untrusted", "bad", 1},
      {Reason::kUnsupported, "unsupported", "bad", 1},
      {Reason::kMalformed, "malformed", "bad", 1},
      {Reason::kRefused, "refused", "bad", 1},
      {Reason::kNothingVerified, "nothing-verified", "bad", 1},
      {Reason::kMissing, "missing", "error", 3},
      {Reason::kMissingSignature, "missing-signature", "error", 3},
      {Reason::kUnreadable, "unreadable", "error", 3},
      {Reason::kTimestampInvalid, "timestamp-invalid", "bad", 1},
      {Reason::kNotValidAtTimestamp, "not-valid-at-timestamp", "bad", 1},
      {Reason::kNoTimestamp, "no-timestamp", "bad", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReasonCode(c.reason), c.code);
    EXPECT_EQ(VerdictName(c.reason), c.verdict) << c.code;
    EXPECT_EQ(ExitStatus(c.reason), c.status) << c.code;
  }
}

// Covers all nine ordered pairs of 0, 1 and 3.
TEST(VerdictTest, ABadSignatureOutranksAnInputThatCouldNotBeRead) {
  // {so far, then, combined}: a tampered file and a missing one, in either
  // order, give 1; the bad one never hides behind the missing one.
  const int cases[][3] = {{0, 0, 0}, {0, 1, 1}, {0, 3, 3}, {1, 0, 1}, {3, 0, 3},
                          {1, 3, 1}, {3, 1, 1}, {3, 3, 3}, {1, 1, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(CombinedStatus(c[0], c[1]), c[2]) << c[0] << " then " << c[1];
  }
}

class VerdictRenderTest : public ::testing::Test {
 protected:
  // The certificates are made once and held through static heap pointers, which TearDownTestSuite
  // frees. Each test copies the same CertPtr values.
  static void SetUpTestSuite() {
    auto root = testkit::MakeRoot(testkit::KeyType::kSm2, "Render Root");
    auto leaf = testkit::MakeLeaf(testkit::KeyType::kSm2, "Render Leaf", *root);
    if (!root.ok() || !leaf.ok()) std::abort();
    root_ = new cert::CertPtr(Parse(*root));
    leaf_ = new cert::CertPtr(Parse(*leaf));
  }
  static void TearDownTestSuite() {
    delete root_;
    delete leaf_;
  }

  // Leaves expected, detail, validity and time-stamp empty, so their verbose lines must be absent
  // and their JSON members null. Level 2 with chunk_signer set gives the ", chunk signer" wording.
  static Verdict Good() {
    Verdict v;
    v.file = "image.iso";
    v.signature = "image.iso_sign";
    v.size = 5000000;
    v.message = "good signature by \"CN=Render Leaf\"";
    v.digest_kind = DigestKind::kChunk;
    v.digest = Bytes(32, 0xab);
    v.signer = *leaf_;
    v.root = *root_;
    v.store = "/trusted/";
    v.level = 2;
    v.chunk_signer = true;
    return v;
  }

  static cert::CertPtr* root_;
  static cert::CertPtr* leaf_;
};
cert::CertPtr* VerdictRenderTest::root_ = nullptr;
cert::CertPtr* VerdictRenderTest::leaf_ = nullptr;

TEST_F(VerdictRenderTest, TextIsOneLineUnlessVerbose) {
  Verdict v = Good();
  EXPECT_EQ(VerdictText(v, false),
            "image.iso: good signature by \"CN=Render Leaf\"\n");
  const std::string verbose = VerdictText(v, true);
  EXPECT_TRUE(verbose.starts_with(VerdictText(v, false))) << verbose;
  // "  size:" is 7 characters, so 15 spaces pad it to 22. "  chunk digest:" has 15 characters and
  // gets 7 spaces, and "  signature level:" has 18 and gets 4.
  EXPECT_NE(verbose.find("\n  size:               5000000 bytes\n"),
            std::string::npos)
      << verbose;
  EXPECT_NE(verbose.find("\n  chunk digest:       " + AbHex() + "\n"),
            std::string::npos)
      << verbose;
  EXPECT_NE(verbose.find("\n  signature level:    2, chunk signer\n"),
            std::string::npos)
      << verbose;
  EXPECT_NE(verbose.find("\n  trusted root:       \"CN=Render Root\" in "
                         "/trusted/\n"),
            std::string::npos)
      << verbose;

  // A hostile name stays on its line.
  v.file = "a\nb.iso";
  // The newline byte must come out as the escape "\0A", keeping the output on one line.
  EXPECT_EQ(VerdictText(v, false),
            "a\\0Ab.iso: good signature by \"CN=Render Leaf\"\n");
}

TEST_F(VerdictRenderTest, JsonHasEveryMemberNullWhereUnknown) {
  // Same order as the assignments in VerdictJson, since ordered_json keeps insertion order.
  const std::vector<std::string> members = {
      "file",   "signature", "manifest",        "line",
      "size",   "verdict",   "reason",          "message",
      "detail", "digest",    "expected_sha256", "signer",
      "root",   "level",     "chunk_signer",    "timestamp"};
  Verdict good = Good();
  // Leaves size, signer, root and level unset, so those members must still be present, holding
  // null.
  Verdict missing;
  missing.file = "gone.iso";
  missing.signature = "gone.iso_sign";
  missing.reason = Reason::kMissingSignature;
  missing.message = "cannot read the signature: stat gone.iso_sign: gone";
  missing.detail = "stat gone.iso_sign: gone";
  for (const Verdict* v : {&good, &missing}) {
    const std::string line = VerdictJson(*v);
    // The only newline allowed is the final one.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    Json j = Json::parse(line);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, members);
  }
  Json g = Json::parse(VerdictJson(good));
  EXPECT_EQ(g["verdict"], "good");
  EXPECT_EQ(g["reason"], "ok");
  EXPECT_EQ(g["size"], 5000000);
  EXPECT_EQ(g["detail"], nullptr);
  EXPECT_EQ(g["digest"]["kind"], "chunk");
  EXPECT_EQ(g["digest"]["hex"], AbHex());
  EXPECT_EQ(g["signer"]["subject"], "CN=Render Leaf");
  EXPECT_EQ(g["signer"]["issuer"], "CN=Render Root");
  EXPECT_EQ(g["signer"]["key"], "SM2");
  EXPECT_FALSE(g["signer"]["serial"].get<std::string>().empty());
  EXPECT_EQ(g["root"]["subject"], "CN=Render Root");
  EXPECT_EQ(g["root"]["directory"], "/trusted/");
  EXPECT_EQ(g["level"], 2);
  EXPECT_EQ(g["chunk_signer"], true);

  Json m = Json::parse(VerdictJson(missing));
  EXPECT_EQ(m["verdict"], "error");
  EXPECT_EQ(m["reason"], "missing-signature");
  EXPECT_EQ(m["size"], nullptr);
  EXPECT_EQ(m["signer"], nullptr);
  EXPECT_EQ(m["level"], nullptr);
  EXPECT_EQ(m["chunk_signer"], nullptr);

  // Bytes that are not UTF-8 do not break the line.
  missing.file = "bad\xff.iso";
  // 0xff is not valid UTF-8 and is replaced by EF BF BD, the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(Json::parse(VerdictJson(missing))["file"], "bad\xef\xbf\xbd.iso");
}

}  // namespace
}  // namespace tolvex::verify
