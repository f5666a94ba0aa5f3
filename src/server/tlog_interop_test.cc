// The audit log's tree, proofs and signed notes against Go's own
// implementation (golang.org/x/mod/sumdb/tlog and note, Debian's
// golang-golang-x-mod-dev), built offline by tools/tlog_check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/base64.h"
#include "server/audit_log.h"
#include "server/audit_verify.h"
#include "server/testing.h"

namespace tolvex::server {
namespace {

using testing::TempDir;
using testing::WriteText;

constexpr char kGoPath[] = "/usr/share/gocode";

// Standard Base64 of the hash's raw bytes, the form compared against the Go tool's output.
std::string B64(const merkle::Hash& h) {
  return Base64Encode(ByteView(h.data(), h.size()));
}

std::string Joined(const std::vector<merkle::Hash>& hs) {
  std::string out;
  // Comma-separated with no leading comma; an empty list gives an empty string, which equals a
  // proof word missing from a Go line because >> then leaves the string empty.
  for (const auto& h : hs) out += (out.empty() ? "" : ",") + B64(h);
  return out;
}

TEST(TlogInteropTest, TreeProofsAndNotesAgreeWithGo) {
  // Skips rather than fails when go is not on the PATH or the x/mod source tree is absent under
  // kGoPath.
  if (std::system("go version >/dev/null 2>&1") != 0 ||
      !std::filesystem::exists(std::string(kGoPath) +
                               "/src/golang.org/x/mod/sumdb/tlog")) {
    GTEST_SKIP() << "Go or its x/mod packages are not installed (Debian "
                    "packages golang-go and golang-golang-x-mod-dev; "
                    "scripts/install-deps.sh server)";
  }
  TempDir dir;
  const std::string program = dir / "tlog_check";
  // GOPATH mode (GO111MODULE=off) finds x/mod in the system source tree, GOPROXY=off forbids
  // downloads, and an empty GOFLAGS keeps outside flags from changing the build; all output goes
  // to build.log, which is printed if the build fails.
  std::string build = "cd '" + dir.path() + "' && GOPATH=" + kGoPath +
                      " GO111MODULE=off GOFLAGS= GOPROXY=off GOCACHE='" +
                      TOLVEX_GO_CACHE + "' go build -o '" + program + "' '" +
                      TOLVEX_TLOG_CHECK_SOURCE + "' >'" + dir.path() +
                      "/build.log' 2>&1";
  ASSERT_EQ(std::system(build.c_str()), 0)
      << ::tolvex::testkit::ReadText(dir / "build.log");

  // A log of 21 records and the signed checkpoints among them.
  auto signer = testing::NewAuditSigner("interop");
  std::vector<std::string> notes;
  const std::string path = dir / "audit.jsonl";
  {
    // The block ends the log object's lifetime before the Go tool or the leaf loop below reads the
    // file.
    AuditCheckpoints o;
    o.signer = signer;
    o.every_lines = 7;
    // Every published note is collected, but only the last is handed to the Go tool.
    o.publish = [&](const std::string& n) { notes.push_back(n); };
    auto log = AuditLog::Open(path, 1 << 20, o);
    ASSERT_TRUE(log.ok());
    for (int i = 0; i < 21; ++i) {
      // Record i carries i x's, so no two lines, and so no two leaves, are equal.
      ASSERT_TRUE((*log)->Append("\"n\":\"" + std::string(i, 'x') + "\"").ok());
    }
  }
  WriteText(dir / "vkey", signer->VerifierKey() + "\n");
  WriteText(dir / "note", notes.back());
  std::string run = "'" + program + "' '" + path + "' '" + dir / "vkey" +
                    "' '" + dir / "note" + "' >'" + dir / "out" + "' 2>&1";
  ASSERT_EQ(std::system(run.c_str()), 0)
      << ::tolvex::testkit::ReadText(dir / "out");

  std::vector<merkle::Hash> leaves;
  {
    std::ifstream in(path);
    // Every line of the file becomes a leaf, not only the 21 appended records.
    for (std::string l; std::getline(in, l);)
      leaves.push_back(merkle::LeafHash(l));
  }
  const uint64_t n = leaves.size();
  // At least 24 lines: the 21 records plus lines the log wrote itself among them.
  ASSERT_GE(n, 24u);
  // The source answers only one-leaf ranges, so every wider subtree hash must be computed from the
  // leaves.
  merkle::NodeSource source = [&](uint64_t b, uint64_t e) {
    return e - b == 1 ? std::optional<merkle::Hash>(leaves[b]) : std::nullopt;
  };
  std::map<std::string, std::string> go;
  std::ifstream out(dir / "out");
  // Counts lines checked against Go; with n = 24 the check after the loop expects 24 tree heads,
  // 300 inclusion proofs and 276 consistency proofs, 600 in all.
  size_t compared = 0;
  // Go prints one result per line: "tree N HEAD", "record A N PROOF" for leaf A in size N,
  // "consistency A N PROOF" from size A to N, or a name followed by one value.
  for (std::string line; std::getline(out, line);) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "tree") {
      uint64_t n;
      std::string head;
      words >> n >> head;
      EXPECT_EQ(B64(*merkle::SubtreeHash(0, n, source)), head) << n;
      ++compared;
    } else if (kind == "record" || kind == "consistency") {
      uint64_t a, n;
      std::string proof;
      words >> a >> n >> proof;
      auto mine = kind == "record" ? merkle::InclusionProof(a, n, source)
                                   : merkle::ConsistencyProof(a, n, source);
      ASSERT_TRUE(mine.ok());
      EXPECT_EQ(Joined(*mine), proof) << line;
      ++compared;
    } else {
      // Any other line is stored by its first word, such as note, go-vkey or go-note.
      words >> go[kind];
    }
  }
  // Every size, every leaf of each, every older size of each.
  EXPECT_EQ(compared, n + n * (n + 1) / 2 + n * (n - 1) / 2);
  // Go opens our checkpoint note and reads its text.
  StatusOr<Bytes> text = Base64Decode(go["note"]);
  ASSERT_TRUE(text.ok()) << ::tolvex::testkit::ReadText(dir / "out");
  // The note's text is everything up to and including the newline before the blank line that
  // separates it from its signatures.
  EXPECT_EQ(ToString(*text),
            notes.back().substr(0, notes.back().find("\n\n") + 1));
  // And the checkpoint's head is Go's tree head of that size.
  StatusOr<Checkpoint> c = ParseCheckpoint(ToString(*text));
  ASSERT_TRUE(c.ok());
  // The checkpoint's root must equal the locally computed head of the tree at the checkpoint's
  // size.
  EXPECT_EQ(c->root, *merkle::SubtreeHash(0, c->size, source));
  // We open a note Go signed with a key Go made.
  StatusOr<NoteVerifier> go_key = ParseVerifierKey(go["go-vkey"]);
  ASSERT_TRUE(go_key.ok()) << go_key.status().message();
  StatusOr<Bytes> go_note = Base64Decode(go["go-note"]);
  ASSERT_TRUE(go_note.ok());
  // The reverse direction: a note Go signed with a key Go generated must open with our verifier.
  StatusOr<std::string> opened = OpenNote(ToString(*go_note), *go_key);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  EXPECT_TRUE(opened->starts_with("go-check\n3\n"));
}

}  // namespace
}  // namespace tolvex::server
