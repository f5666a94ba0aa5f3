#include "server/audit_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/testing.h"

namespace tolvex::server {
namespace {

using testing::TempDir;
using testing::WriteText;
using ::tolvex::testkit::ReadText;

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

void AppendRecords(const std::string& path, int from, int to,
                   uint64_t max_bytes = 1 << 20) {
  auto log = AuditLog::Open(path, max_bytes);
  ASSERT_TRUE(log.ok()) << log.status().message();
  for (int i = from; i < to; ++i) {
    ASSERT_TRUE((*log)->Append("\"n\":" + std::to_string(i)).ok());
  }
}

TEST(AuditLogTest, ChainHoldsAcrossReopening) {
  TempDir dir;
  const std::string path = dir / "audit.jsonl";
  AppendRecords(path, 0, 3);
  AppendRecords(path, 3, 5);  // a restart continues the chain
  std::vector<std::string> lines = Lines(path);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "{\"n\":0,\"seq\":0,\"prev\":\"" +
                          std::string(kChainStart) + "\"}");
  AuditCheck c = VerifyAuditFiles({path});
  EXPECT_TRUE(c.ok) << c.message;
  EXPECT_EQ(c.lines, 5u);
}

TEST(AuditLogTest, ConcurrentAppendsAllLandInOneChain) {
  TempDir dir;
  const std::string path = dir / "audit.jsonl";
  {
    auto log = AuditLog::Open(path, 1 << 20);
    ASSERT_TRUE(log.ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          EXPECT_TRUE((*log)->Append("\"t\":" + std::to_string(t)).ok());
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(Lines(path).size(), 200u);
  EXPECT_TRUE(VerifyAuditFiles({path}).ok);
}

TEST(AuditLogTest, ReportsTheFirstBrokenLink) {
  TempDir dir;
  const std::string path = dir / "audit.jsonl";
  AppendRecords(path, 0, 5);
  const std::vector<std::string> good = Lines(path);
  auto edited = good;
  edited[2].replace(edited[2].find("\"n\":2"), 5, "\"n\":7");
  auto removed = good;
  removed.erase(removed.begin() + 2);
  auto not_json = good;
  not_json[1] = "garbage";
  struct Case {
    const char* reason;
    std::vector<std::string> lines;
    std::string where;
  } cases[] = {
      {"a line edited", edited, ":4: broken link"},
      {"a line removed", removed, ":3: broken link"},
      {"a line that is no audit line", not_json, ":2: not an audit line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    WriteLines(path, c.lines);
    AuditCheck r = VerifyAuditFiles({path});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with(path + c.where)) << r.message;
  }
  WriteText(path, "{\"n\":0,\"prev\":\"00\"}\n{\"n\":1,");
  EXPECT_NE(
      VerifyAuditFiles({path}).message.find(":2: the last line is cut short"),
      std::string::npos);
  // A line cut short by a crash stays; the next run starts a new line.
  AppendRecords(path, 2, 3);
  EXPECT_EQ(Lines(path).size(), 3u);
}

TEST(AuditLogTest, RotationKeepsOneChainAcrossFiles) {
  TempDir dir;
  const std::string path = dir / "audit.jsonl";
  AppendRecords(path, 0, 40, 1024);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().string() != path) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 1u);
  files.push_back(path);
  size_t total = 0;
  for (const std::string& f : files) {
    EXPECT_LE(std::filesystem::file_size(f), 1024u) << f;
    total += Lines(f).size();
  }
  EXPECT_EQ(total, 40u);
  AuditCheck all = VerifyAuditFiles(files);
  EXPECT_TRUE(all.ok) << all.message;
  // The newest file alone begins inside the chain: that is no break.
  EXPECT_TRUE(VerifyAuditFiles({path}).ok);
  if (files.size() >= 3) {
    // Without a file in the middle, the next one does not follow.
    std::vector<std::string> gap = files;
    gap.erase(gap.begin() + 1);
    AuditCheck r = VerifyAuditFiles(gap);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find(":1: broken link: the file does not continue"),
              std::string::npos)
        << r.message;
  }
}

// The writer thread looks names up when it rotates: a name it cannot look
// up (here one longer than a directory entry may be) fails the write as any
// write error does, and the process goes on.
TEST(AuditLogTest, RotatedNameThatCannotBeLookedUpFailsTheWrite) {
  TempDir dir;
  // 250 characters make a valid name; with ".YYYYMMDDTHHMMSSZ" it is not.
  const std::string path = dir / std::string(250, 'a');
  auto log = AuditLog::Open(path, 64);
  ASSERT_TRUE(log.ok()) << log.status().message();
  ASSERT_TRUE((*log)->Append("\"n\":0").ok());
  Status st = (*log)->Append("\"n\":1");  // beyond 64 bytes: rotates
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find(": rename: "), std::string::npos) << st.message();
  EXPECT_FALSE((*log)->Append("\"n\":2").ok());  // the log stays failed
  EXPECT_EQ(Lines(path).size(), 1u);
}

TEST(AuditLogTest, StringsAreEscapedAndBounded) {
  std::string out;
  AppendAuditString(&out, std::string("a\"\\\n\x01\xff") + "\xe4\xb8\xad", 256);
  EXPECT_EQ(out, "\"a\\\"\\\\\\u000a\\u0001\\ufffd\xe4\xb8\xad\"");
  out.clear();
  AppendAuditString(&out, std::string(300, 'x'), 4);
  EXPECT_EQ(out, "\"xxxx...\"");
  out.clear();
  // A character cut by the bound: each of its bytes within it replaced.
  AppendAuditString(&out, "ab\xe4\xb8\xad", 4);
  EXPECT_EQ(out, "\"ab\\ufffd\\ufffd...\"");
}

}  // namespace
}  // namespace tolvex::server
