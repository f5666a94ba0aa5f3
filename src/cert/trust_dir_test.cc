/*
 * Tests the trusted-directory scan against real files made in temporary directories, all from one
 * SM2 test root. A table covers each kind of entry, including links, a FIFO, a device, oversized
 * and empty files. For each it checks, in sorted order, the status, path, DER flag and whether a
 * certificate is kept. Further tests cover an unreadable file, how the summary picks its first
 * skipped entry, a missing directory, a caller-supplied opener, and ReadTrustFile's exact size
 * bound.
 */
#include "cert/trust_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/pem.h"
#include "cert/testing.h"
#include "testkit/test_pki.h"

namespace tolvex::cert {
namespace {

using testing::Must;
using testing::TempDir;
using testkit::Issued;
using testkit::KeyType;

// Made once per process and never freed, so every test shares one root and its key is generated
// only once.
const Issued& Root() {
  static const Issued* root =
      new Issued(Must(testkit::MakeRoot(KeyType::kSm2, "Trust Dir Root", 40)));
  return *root;
}

// The root's DER bytes as text, so that a file can hold a certificate without PEM armour.
std::string DerText() { return ToString(Root().der); }

TEST(TrustDirTest, ClassifiesEveryKindOfEntry) {
  TempDir dir;
  TempDir elsewhere;
  struct Row {
    std::string name;
    std::function<void(const std::string& path)> make;
    EntryStatus status;
    bool der;
    const char* reason;
  };
  auto text = [](std::string content) {
    return [content](const std::string& p) {
      ::tolvex::testkit::WriteText(p, content);
    };
  };
  auto link_to = [](std::string target) {
    return [target](const std::string& p) {
      ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0) << p;
    };
  };
  ::tolvex::testkit::WriteText(elsewhere / "good.pem", Root().pem);
  // The letter prefixes make the scan's byte-order sort return the entries in table order, which
  // the index-based checks below rely on.
  const Row rows[] = {
      {"a-good.crt", text(Root().pem), EntryStatus::kLoaded, false,
       "PEM certificate under an exact .crt name"},
      {"b-der.crt", text(DerText()), EntryStatus::kNoPem, true,
       "DER without armour is not read"},
      {"c-root.pem", text(Root().pem), EntryStatus::kNotCrt, false,
       "only .crt names are read"},
      {"d-root.CRT", text(Root().pem), EntryStatus::kNotCrt, false,
       "the extension is compared byte for byte"},
      {"e-dir.crt",
       [](const std::string& p) { std::filesystem::create_directory(p); },
       EntryStatus::kDirectory, false, "directories are skipped"},
      {"f-link.crt", link_to(elsewhere / "good.pem"), EntryStatus::kLoaded,
       false, "links are followed"},
      {"g-zero.crt", link_to("/dev/zero"), EntryStatus::kNotRegular, false,
       "a device behind a link is never read"},
      {"h-fifo.crt",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       EntryStatus::kNotRegular, false, "a FIFO must not block the scan"},
      {"i-huge.crt", text(Root().pem + std::string(kMaxTrustFileSize, '\n')),
       EntryStatus::kTooLarge, false, "over 1 MiB is refused"},
      {"j-dangling.crt", link_to(elsewhere / "gone"), EntryStatus::kUnreadable,
       false, "a dangling link cannot be read"},
      {"k-key.crt", text(EncodePem("PUBLIC KEY", Bytes{0x30, 0x00})),
       EntryStatus::kNotCertificate, false,
       "the first PEM block is not a certificate"},
      {"l-dirlink.crt", link_to(elsewhere.path()), EntryStatus::kNotRegular,
       false, "a link to a directory is no directory entry but not a file"},
      {"m-empty.crt", text(""), EntryStatus::kNoPem, false, "empty file"},
  };
  // Each maker creates its entry at the full path inside dir before any scan runs.
  for (const Row& row : rows) row.make(dir / row.name);

  TrustDirScan scan = ScanTrustDir(dir.path());
  ASSERT_TRUE(scan.listed);
  ASSERT_EQ(scan.entries.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const TrustDirEntry& e = scan.entries[i];
    EXPECT_EQ(e.name, rows[i].name);
    EXPECT_EQ(e.path, dir / rows[i].name);
    EXPECT_EQ(EntryStatusText(e.status), EntryStatusText(rows[i].status))
        << rows[i].name << ": " << rows[i].reason;
    EXPECT_EQ(e.der, rows[i].der) << rows[i].name;
    // A plain scan reads skipped names not at all, so only loaded entries and the bare-DER .crt
    // (b-der.crt) keep a certificate.
    EXPECT_EQ(e.cert != nullptr, e.status == EntryStatus::kLoaded || e.der)
        << rows[i].name;
  }

  // The store loads exactly the loaded entries.
  EXPECT_EQ(testing::LoadedRoots(dir.path()).size(), 2u);

  // Inspecting the skipped names shows what they hold.
  TrustDirScan inspected = ScanTrustDir(dir.path(), {.inspect_skipped = true});
  // Index 2 is c-root.pem by sort order. Inspection reads it and keeps its certificate, but its
  // status stays kNotCrt.
  EXPECT_NE(inspected.entries[2].cert, nullptr) << "c-root.pem";
  EXPECT_EQ(inspected.entries[2].status, EntryStatus::kNotCrt);
  EXPECT_NE(inspected.entries[3].cert, nullptr) << "d-root.CRT";

  // a-good.crt and f-link.crt load, giving 2. b-der.crt is the first non-loaded entry, and as a
  // failed .crt it qualifies ahead of later names.
  TrustStoreSummary summary = SummarizeTrustDir(scan);
  EXPECT_EQ(summary.loaded, 2u);
  ASSERT_TRUE(summary.first_skipped.has_value());
  EXPECT_EQ(summary.first_skipped->name, "b-der.crt");
}

TEST(TrustDirTest, UnreadableFileIsSkipped) {
  TempDir dir;
  ::tolvex::testkit::WriteText(dir / "locked.crt", Root().pem);
  // Mode 0 removes read permission. A user who can still read the file, such as root, cannot
  // produce this case, so the test is skipped.
  ASSERT_EQ(chmod((dir / "locked.crt").c_str(), 0), 0);
  if (access((dir / "locked.crt").c_str(), R_OK) == 0) {
    GTEST_SKIP() << "this user reads files of mode 0 (root): no unreadable "
                    "file can be made";
  }
  TrustDirScan scan = ScanTrustDir(dir.path());
  ASSERT_EQ(scan.entries.size(), 1u);
  EXPECT_EQ(scan.entries[0].status, EntryStatus::kUnreadable);
  // detail carries the system's reason text from the failed open.
  EXPECT_EQ(scan.entries[0].detail, "permission denied");
}

TEST(TrustDirTest, SummaryNamesOnlyCertificateLikeSkippedFiles) {
  const struct {
    std::vector<std::string> names;
    std::string first;
    const char* reason;
  } cases[] = {
      {{"README", "x.crt.bak", "notes.txt"}, "", "no certificate-like name"},
      {{"README", "root.pem"}, "root.pem", "a .pem name"},
      {{"A.CRT", "b.pem"}, "A.CRT", "upper-case extension, first in order"},
      {{"z.cer", "a.der"}, "a.der", "byte order decides"},
  };
  // Each case gets a fresh directory in which every file holds a valid PEM root but none is named
  // exactly ".crt". Loaded is therefore 0 and only the names decide: "x.crt.bak" ends in ".bak",
  // and 'A' (0x41) sorts before 'b'.
  for (const auto& c : cases) {
    TempDir dir;
    for (const std::string& n : c.names) {
      ::tolvex::testkit::WriteText(dir / n, Root().pem);
    }
    TrustStoreSummary s = SummarizeTrustDir(ScanTrustDir(dir.path()));
    EXPECT_EQ(s.loaded, 0u) << c.reason;
    EXPECT_EQ(s.first_skipped ? s.first_skipped->name : "", c.first)
        << c.reason;
  }
}

TEST(TrustDirTest, MissingDirectorySaysWhy) {
  TempDir dir;
  // The name never exists inside a fresh temporary directory, so opening the directory fails and
  // the scan reports the system's reason with kNotFound.
  TrustDirScan scan = ScanTrustDir(dir / "missing");
  EXPECT_FALSE(scan.listed);
  EXPECT_EQ(scan.error.message(), "no such file or directory");
  EXPECT_EQ(scan.error.code(), StatusCode::kNotFound);
  EXPECT_TRUE(scan.entries.empty());
  TrustStoreSummary s = SummarizeTrustDir(scan);
  EXPECT_FALSE(s.listed);
  EXPECT_EQ(s.loaded, 0u);
}

TEST(TrustDirTest, OpensThroughTheCallersOpener) {
  // The opener decides what a name means: here every name is taken from
  // another directory, as the trust command takes them inside a root.
  TempDir shown;
  TempDir real;
  ::tolvex::testkit::WriteText(real / "b.crt", Root().pem);
  ASSERT_EQ(mkfifo((real / "a.crt").c_str(), 0644), 0);
  ASSERT_TRUE(std::filesystem::create_directory(real / "c.crt"));
  std::vector<std::string> opened;
  // Names are resolved under real, while paths are built from shown, which is empty. The opener
  // records every name it is asked for.
  TrustDirOpener open = [&](const std::string& name, int flags) {
    opened.push_back(name);
    return ::open((real.path() + "/" + name).c_str(), flags | O_CLOEXEC);
  };

  // Listing opens the directory alone and reads no file.
  TrustDirScan list = ListTrustDir(shown.path(), open);
  ASSERT_TRUE(list.listed);
  ASSERT_EQ(list.entries.size(), 3u);
  EXPECT_EQ(list.entries[0].status, EntryStatus::kNotCrt);
  EXPECT_EQ(list.entries[1].status, EntryStatus::kNotCrt);
  EXPECT_EQ(list.entries[2].status, EntryStatus::kDirectory);
  // Entry paths come from the scanned directory's name, not from where the opener actually looks.
  EXPECT_EQ(list.entries[1].path, shown / "b.crt");
  EXPECT_EQ(opened, std::vector<std::string>{""});

  // The FIFO is opened through the opener without blocking and refused as kNotRegular, b.crt
  // loads, and c.crt is never opened.
  TrustDirScan scan = ScanTrustDir(shown.path(), {.open = open});
  ASSERT_TRUE(scan.listed);
  EXPECT_EQ(scan.entries[0].status, EntryStatus::kNotRegular);
  EXPECT_EQ(scan.entries[1].status, EntryStatus::kLoaded);
  EXPECT_EQ(scan.entries[2].status, EntryStatus::kDirectory);
}

TEST(TrustDirTest, TrustFilesAreReadAsTheStoreReadsThem) {
  TempDir dir;
  ::tolvex::testkit::WriteText(dir / "exact",
                               std::string(kMaxTrustFileSize, 'x'));
  ::tolvex::testkit::WriteText(dir / "over",
                               std::string(kMaxTrustFileSize + 1, 'x'));
  // A file of exactly kMaxTrustFileSize bytes is accepted; the next file, one byte longer, is
  // refused with kTooLarge.
  StatusOr<Bytes> exact = ReadTrustFile(dir / "exact");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), kMaxTrustFileSize);
  ReadFailure failure;
  StatusOr<Bytes> over = ReadTrustFile(dir / "over", {}, &failure);
  EXPECT_EQ(failure.kind, ReadFailure::Kind::kTooLarge);
  EXPECT_EQ(over.status().message(),
            dir / "over" + ": larger than 1048576 bytes");
  // /dev/zero is a character device, refused as not regular before any read. The same failure
  // object is reused, and this read overwrites it.
  StatusOr<Bytes> zero = ReadTrustFile("/dev/zero", {}, &failure);
  EXPECT_EQ(failure.kind, ReadFailure::Kind::kNotRegular);
  EXPECT_EQ(zero.status().message(), "/dev/zero: not a regular file");
}

}  // namespace
}  // namespace tolvex::cert
