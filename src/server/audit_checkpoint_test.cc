// The audit log's tree and signed checkpoints as audit-verify checks them:
// what an intruder who can write the files may do, and what a crash does.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "server/audit_files.h"
#include "server/audit_log.h"
#include "server/audit_verify.h"
#include "server/testing.h"

namespace tolvex::server {
namespace {

using testing::TempDir;
using testing::WriteText;

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void WriteLines(const std::string& path,
                const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  WriteText(path, text);
}

std::string Sha256Hex(const std::string& s) {
  merkle::Hash h;
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), h.data());
  return HexLower(ByteView(h.data(), h.size()));
}

// Recomputes "prev" from line `from` on, as one who rewrites the file would.
void Rechain(std::vector<std::string>* lines, size_t from) {
  for (size_t i = std::max<size_t>(from, 1); i < lines->size(); ++i) {
    std::string& l = (*lines)[i];
    size_t at = l.rfind("\"prev\":\"") + 8;
    l.replace(at, 64, Sha256Hex((*lines)[i - 1]));
  }
}

class AuditCheckpointTest : public ::testing::Test {
 protected:
  AuditCheckpointTest() {
    signer_ = testing::NewAuditSigner("audit-test");
    key_ = *ParseVerifierKey(signer_->VerifierKey());
  }

  AuditCheckpoints Options(uint64_t every_lines) {
    AuditCheckpoints o;
    o.signer = signer_;
    o.every_lines = every_lines;
    o.publish = [this](const std::string& note) { published_.push_back(note); };
    return o;
  }

  // Records from..to-1 through one opening of the log.
  void Append(int from, int to, uint64_t every_lines = 4,
              uint64_t max_bytes = 1 << 20) {
    auto log = AuditLog::Open(path_, max_bytes, Options(every_lines));
    ASSERT_TRUE(log.ok()) << log.status().message();
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE((*log)->Append("\"n\":" + std::to_string(i)).ok());
    }
  }

  std::vector<std::string> Files() { return *AuditLogFiles(path_); }

  TreeCheck Verify(const std::vector<std::string>& files,
                   std::optional<Checkpoint> old = std::nullopt) {
    AuditCheck chain = VerifyAuditFiles(files);
    if (!chain.ok) return TreeCheck{false, chain.message};
    return VerifyAuditTree(files, key_, old);
  }

  Checkpoint Published(size_t i) {
    return *ParseCheckpoint(*OpenNote(published_.at(i), key_));
  }

  TempDir dir_;
  const std::string path_ = dir_ / "audit.jsonl";
  std::shared_ptr<NoteSigner> signer_;
  NoteVerifier key_;
  std::vector<std::string> published_;
};

TEST_F(AuditCheckpointTest, CheckpointsCommitToEveryLineBefore) {
  Append(0, 10);
  Append(10, 13);  // a restart goes on with the same tree
  std::vector<std::string> lines = Lines(path_);
  // Records 0-3, a checkpoint, 4-7, a checkpoint, 8-9, the stop's
  // checkpoint; 10-12 and the second stop's.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "{\"n\":0,\"seq\":0,\"prev\":\"" +
                          std::string(kChainStart) + "\"}");
  EXPECT_NE(lines[4].find("\"event\":\"checkpoint\",\"tree_size\":4,"),
            std::string::npos);
  EXPECT_NE(lines[16].find("\"tree_size\":16,"), std::string::npos);
  EXPECT_TRUE(lines[16].ends_with(",\"seq\":16,\"prev\":\"" +
                                  Sha256Hex(lines[15]) + "\"}"));
  TreeCheck t = Verify({path_});
  ASSERT_TRUE(t.ok) << t.message;
  EXPECT_EQ(t.start, "the log's first line");
  EXPECT_EQ(t.checkpoints, 4u);
  EXPECT_EQ(t.last_size, 16u);
  EXPECT_EQ(t.after_last, 0u);
  // Each went to the second place too, and the later ones extend the first.
  ASSERT_EQ(published_.size(), 4u);
  TreeCheck against_old = Verify({path_}, Published(0));
  EXPECT_TRUE(against_old.ok) << against_old.message;
  EXPECT_TRUE(against_old.old_checked);
}

// A checkpoint falls due by time as well as by count (here at once, so
// every record gets one).
TEST_F(AuditCheckpointTest, ACheckpointFallsDueByTime) {
  {
    AuditCheckpoints o = Options(1000);
    o.every = std::chrono::seconds(0);
    auto log = AuditLog::Open(path_, 1 << 20, o);
    ASSERT_TRUE(log.ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*log)->Append("\"n\":1").ok());
  }
  std::vector<std::string> lines = Lines(path_);
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 1; i < lines.size(); i += 2) {
    EXPECT_NE(lines[i].find("\"tree_size\":" + std::to_string(i) + ","),
              std::string::npos)
        << lines[i];
  }
  EXPECT_EQ(published_.size(), 3u);
  EXPECT_TRUE(Verify({path_}).ok);
}

// What someone who can write the files does, and what a crash does: the
// first are found, the second reads as a shorter tail.
TEST_F(AuditCheckpointTest, RewritesAreFoundAndALostTailIsTold) {
  Append(0, 40, 4, 1200);
  std::vector<std::string> files = Files();
  ASSERT_GE(files.size(), 3u);
  const std::string oldest = files[0], current = files.back();
  const std::vector<std::string> first_lines = Lines(oldest);
  const std::vector<std::string> current_lines = Lines(current);
  const Checkpoint newest = Published(published_.size() - 1);

  auto edited = first_lines;
  edited[1].replace(edited[1].find("\"n\":1"), 5, "\"n\":7");
  auto edited_rechained = edited;
  Rechain(&edited_rechained, 1);
  auto removed = first_lines;
  removed.erase(removed.begin() + 1);
  auto removed_rechained = removed;
  Rechain(&removed_rechained, 1);
  auto first_gone = first_lines;
  first_gone.erase(first_gone.begin());
  auto bad_signature = first_lines;
  {
    // A character of the signature itself, past the 4-byte key hash.
    std::string& l = bad_signature[4];
    size_t at = l.find("\\u000a\\u000a\xe2\x80\x94 audit-test ") + 27 + 10;
    l[at] = l[at] == 'A' ? 'B' : 'A';
  }
  Rechain(&bad_signature, 5);
  // A crash loses whole lines at the end, here the last two.
  auto tail_lost = current_lines;
  tail_lost.resize(tail_lost.size() - 2);
  // The newest file written anew with other records, its chain recomputed
  // from its first line, which goes on from the file before.
  auto rewritten = current_lines;
  for (std::string& l : rewritten) {
    size_t at = l.find("\"n\":");
    if (at != std::string::npos) l.replace(at, 4, "\"n\":9");
  }
  Rechain(&rewritten, 1);

  const std::vector<std::string> all = files;
  const std::vector<std::string> oldest_alone = {oldest};
  const std::vector<std::string> without_oldest(files.begin() + 1, files.end());
  struct Case {
    const char* reason;
    std::string file;
    std::vector<std::string> lines;
    const std::vector<std::string>& given;
    std::optional<Checkpoint> old;
    std::string error;  // empty: verifies
  } cases[] = {
      {"a line edited", oldest, edited, all, {}, ":3: broken link"},
      {"a line edited, the chain recomputed",
       oldest,
       edited_rechained,
       oldest_alone,
       {},
       ":5: the checkpoint's tree head does not match the lines before it"},
      {"a line removed", oldest, removed, all, {}, ":2: broken link"},
      {"a line removed, the chain recomputed",
       oldest,
       removed_rechained,
       oldest_alone,
       {},
       ":2: \"seq\" is 2 where line 1 of the log stands"},
      {"the first line deleted",
       oldest,
       first_gone,
       all,
       {},
       ":1: the log begins neither at its first line nor at a signed "
       "checkpoint"},
      {"a checkpoint's signature changed, the chain recomputed",
       oldest,
       bad_signature,
       oldest_alone,
       {},
       ":5: checkpoint: bad signature by audit-test"},
      {"the oldest file deleted: the next begins at a checkpoint",
       oldest,
       first_lines,
       without_oldest,
       {},
       ""},
      {"a file rewritten, the chain recomputed",
       current,
       rewritten,
       all,
       {},
       "the checkpoint's tree head does not match the lines before it"},
      {"the tail lost in a crash", current, tail_lost, all, {}, ""},
      {"the tail removed, found by the checkpoint sent elsewhere", current,
       tail_lost, all, newest, "lines were removed from its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteLines(c.file, c.lines);
    TreeCheck t = Verify(c.given, c.old);
    if (c.error.empty()) {
      EXPECT_TRUE(t.ok) << t.message;
    } else {
      EXPECT_FALSE(t.ok);
      EXPECT_NE(t.message.find(c.error), std::string::npos) << t.message;
    }
    WriteLines(oldest, first_lines);
    WriteLines(current, current_lines);
  }
  // A lost tail is told by how many lines follow the last checkpoint.
  WriteLines(current, tail_lost);
  TreeCheck shorter = Verify(files);
  ASSERT_TRUE(shorter.ok) << shorter.message;
  size_t last = tail_lost.size();
  while (last-- > 0 &&
         tail_lost[last].find("\"checkpoint\":") == std::string::npos) {
  }
  EXPECT_EQ(shorter.after_last, tail_lost.size() - 1 - last);
}

TEST_F(AuditCheckpointTest, RotationStartsEachFileWithTheHeadBeforeIt) {
  Append(0, 30, 1000, 1500);
  std::vector<std::string> files = Files();
  ASSERT_GE(files.size(), 2u);
  uint64_t lines_before = 0;
  for (const std::string& f : files) {
    std::vector<std::string> lines = Lines(f);
    ASSERT_FALSE(lines.empty());
    if (lines_before > 0) {
      EXPECT_NE(lines[0].find("\"event\":\"checkpoint\",\"tree_size\":" +
                              std::to_string(lines_before) + ","),
                std::string::npos)
          << lines[0];
      EXPECT_NE(lines[0].find("\"checkpoint\":\"audit-test\\u000a"),
                std::string::npos);
    }
    lines_before += lines.size();
    if (f != files.back()) {
      EXPECT_LE(std::filesystem::file_size(f), 1500u);
    }
  }
  // The newest file alone stands on the checkpoint it begins with.
  TreeCheck alone = Verify({files.back()});
  ASSERT_TRUE(alone.ok) << alone.message;
  EXPECT_NE(alone.start.find("the checkpoint of "), std::string::npos);
  // One per rotation and one at the stop.
  EXPECT_EQ(published_.size(), files.size());
  // The directory names the same files, oldest first.
  EXPECT_EQ(*AuditLogFilesInDirectory(dir_.path()), files);
}

// Without a key nothing is signed, sent or added: the lines are numbered
// and held by their chain, which audit-verify --key takes from the log's
// first line only.
TEST_F(AuditCheckpointTest, WithoutAKeyTheLogIsHeldByItsChain) {
  for (int run = 0; run < 2; ++run) {
    auto log = AuditLog::Open(path_, 1200);
    ASSERT_TRUE(log.ok());
    for (int i = 0; i < 15; ++i) ASSERT_TRUE((*log)->Append("\"n\":1").ok());
  }
  std::vector<std::string> files = Files();
  ASSERT_GE(files.size(), 2u);
  uint64_t seq = 0;
  for (const std::string& f : files) {
    for (const std::string& l : Lines(f)) {
      EXPECT_EQ(l.find("\"event\""), std::string::npos);
      EXPECT_NE(l.find(",\"seq\":" + std::to_string(seq++) + ","),
                std::string::npos);
    }
  }
  EXPECT_EQ(seq, 30u);
  TreeCheck t = Verify(files);
  ASSERT_TRUE(t.ok) << t.message;
  EXPECT_EQ(t.checkpoints, 0u);
  EXPECT_EQ(t.after_last, 30u);
  EXPECT_FALSE(Verify({files.back()}).ok);
}

}  // namespace
}  // namespace tolvex::server
