/*
 * Tests of RootDir, each run twice through the parameter: once resolving by the kernel's openat2
 * and once by the component walk. The fixture builds a root holding relative, absolute,
 * ".."-laden, looping and outward links beside a second temporary directory outside it, and the
 * tests check that reads, Locate and MakeDirs resolve as inside a chroot and leave the outside
 * untouched. Two further tests cover RootDir without a root, and writing and removing through a
 * Place.
 */
#include "trust/root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "testkit/testing.h"

namespace tolvex::trust {
namespace {

using ::tolvex::testkit::ReadText;
using ::tolvex::testkit::TempDir;
using ::tolvex::testkit::WriteText;

// A root with links of every kind, and a directory outside it that links
// name by its path on this machine. Nothing done inside the root may reach
// the outside.
class RootDirTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "data");
    WriteText(root_ / "data/f", "in");
    WriteText(root_ / "x", "x in root");
    WriteText(outside_ / "file", "outside");
    // Names the outside file by its full path on this machine; inside the root that path does not
    // exist.
    Link(outside_ / "file", "etc/abs-out");
    Link("/data/f", "etc/abs-in");
    Link("../data/f", "etc/rel");
    // More ".." than the link's depth, so it reaches x only by stopping at the root.
    Link("../../../../x", "etc/dotdot");
    // Points at itself, giving ELOOP.
    Link("loop", "etc/loop");
    Link("/data", "linkdir");
    Link(outside_.path(), "outdir");
  }
  void Link(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (root_ / name).c_str()), 0) << name;
  }
  RootDir Open() {
    // true selects the walk, false the kernel's openat2, or the walk where openat2 is refused.
    StatusOr<RootDir> r = GetParam()
                              ? RootDir::OpenWalkingForTesting(root_.path())
                              : RootDir::Open(root_.path());
    EXPECT_TRUE(r.ok()) << r.status().message();
    return std::move(r).value();
  }
  // The content read through path, or the errno text.
  std::string Read(const RootDir& root, const std::string& path) {
    Fd fd(root.OpenAt(path, O_RDONLY));
    if (!fd.valid()) return std::strerror(errno);
    char buf[64];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    return n < 0 ? "read failed" : std::string(buf, static_cast<size_t>(n));
  }

  TempDir root_;
  TempDir outside_;
};

TEST_P(RootDirTest, ResolvesAsAChrootWould) {
  RootDir root = Open();
  const std::string kMissing = std::strerror(ENOENT);
  const struct {
    const char* path;
    std::string read;
    const char* reason;
  } cases[] = {
      {"/data/f", "in", "a plain path"},
      {"data/f", "in", "relative paths start at the root too"},
      {"/etc/rel", "in", "a relative link"},
      {"/etc/abs-in", "in", "an absolute link starts at the root"},
      {"/linkdir/f", "in", "a linked directory"},
      {"/../../data/f", "in", "\"..\" stops at the root"},
      {"/etc/dotdot", "x in root", "a link's \"..\" stops at the root"},
      {"/etc/abs-out", kMissing, "a link to outside is taken inside"},
      {"/outdir/file", kMissing, "so is a linked directory outside"},
      {"/etc/loop", std::strerror(ELOOP), "a loop of links"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Read(root, c.path), c.read) << c.reason;
  }
}

TEST_P(RootDirTest, LocateAndMakeDirsStayInside) {
  RootDir root = Open();
  StatusOr<Place> out = root.Locate("/etc/abs-out");
  EXPECT_FALSE(out.ok());
  // Locate follows the link and then opens the target's parent inside the root, so the error names
  // the outside path under the root.
  EXPECT_EQ(out.status().message(), "open " + root_.path() + outside_.path() +
                                        ": no such file or directory");
  StatusOr<Place> in = root.Locate("/etc/abs-in");
  ASSERT_TRUE(in.ok()) << in.status().message();
  // The place is the link's target, not the link.
  EXPECT_EQ(in->name, "f");
  EXPECT_EQ(in->shown, root_.path() + "/data/f");
  StatusOr<Place> loop = root.Locate("/etc/loop");
  EXPECT_FALSE(loop.ok());

  // A link to outside leads to nothing inside: no directory is made there,
  // nor outside. Through a link inside, they are.
  EXPECT_EQ(root.MakeDirs("/outdir/a/b", 0755), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(outside_ / "a"));
  EXPECT_EQ(root.MakeDirs("/linkdir/a/b", 0755), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "data/a/b"));
  EXPECT_EQ(ReadText(outside_ / "file"), "outside");
  // "/data/f" is a regular file, and that errno is given back as it is.
  EXPECT_EQ(root.MakeDirs("/data/f/sub", 0755), ENOTDIR);
}

INSTANTIATE_TEST_SUITE_P(KernelAndWalk, RootDirTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the two instances Kernel and Walk.
                           return info.param ? "Walk" : "Kernel";
                         });

TEST(RootDirSystemTest, WithoutARootPathsAreTakenAsTheyAre) {
  TempDir dir;
  WriteText(dir / "f", "plain");
  ASSERT_EQ(symlink((dir / "f").c_str(), (dir / "l").c_str()), 0);
  StatusOr<RootDir> system = RootDir::Open("");
  ASSERT_TRUE(system.ok());
  // With no root the link is followed as open(2) would follow it.
  Fd fd(system->OpenAt(dir / "l", O_RDONLY));
  ASSERT_TRUE(fd.valid());
  StatusOr<Place> place = system->Locate(dir / "l");
  ASSERT_TRUE(place.ok());
  // shown is the link's target, dir / "f".
  EXPECT_EQ(place->shown, dir / "f");
  EXPECT_EQ(system->Shown("/etc"), "/etc");

  StatusOr<RootDir> missing = RootDir::Open(dir / "none");
  EXPECT_EQ(missing.status().message(),
            "open " + dir / "none" + ": no such file or directory");
}

// The trust command's files are written through the place Locate gives,
// after the link that names them, and removed the same way.
TEST(RootDirSystemTest, WritesAndRemovesAtAPlace) {
  TempDir dir;
  WriteText(dir / "conf", "old\n");
  // Mode 0600 differs from the 0644 a new file gets, so a kept mode can be told apart.
  ASSERT_EQ(::chmod((dir / "conf").c_str(), 0600), 0);
  ASSERT_EQ(symlink("conf", (dir / "link").c_str()), 0);
  StatusOr<RootDir> system = RootDir::Open("");
  ASSERT_TRUE(system.ok());
  StatusOr<Place> place = system->Locate(dir / "link");
  ASSERT_TRUE(place.ok());
  ASSERT_TRUE(WriteAtPlace(*place, "new\n").ok());
  EXPECT_EQ(ReadText(dir / "link"), "new\n");
  // The replacement went to the target, so the link stays a link.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  struct stat st;
  ASSERT_EQ(::stat((dir / "conf").c_str(), &st), 0);
  // keep_mode defaults to true, so the replaced file keeps 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(RemoveFileSynced(*place).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "conf"));
  // The place still names "conf", now gone, so a second remove fails with ENOENT under the
  // target's path.
  EXPECT_EQ(RemoveFileSynced(*place).message(),
            "remove " + dir / "conf" + ": no such file or directory");
}

}  // namespace
}  // namespace tolvex::trust
