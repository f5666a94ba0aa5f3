/*
 * Tests CleanPath on a table of paths, and WorkingDirectory and AbsolutePath under different
 * values of PWD. The fixture makes a symbolic link in a temporary directory that points at the
 * current directory, so PWD can name it by another name. ScopedPwd sets PWD for a single case and
 * restores it afterwards.
 */
#include "sign/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testkit/testing.h"

namespace tolvex::sign {
namespace {

TEST(CleanPathTest, RemovesDotsAndRepeatedSlashes) {
  // "/a/..." and "..c" show that only elements exactly equal to "." or ".." are treated specially.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/../../..", "/"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/x/../a.iso", "/a.iso"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/./b/../../c/", "c"},
      {"./", "."},
      {"a/..", "."},
      {"/a/...", "/a/..."},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
  }
}

// Sets or removes PWD for one test and puts it back afterwards.
class ScopedPwd {
 public:
  explicit ScopedPwd(const char* value) {
    if (const char* old = getenv("PWD")) old_ = old;
    if (value != nullptr) {
      setenv("PWD", value, 1);
    } else {
      unsetenv("PWD");
    }
  }
  ~ScopedPwd() {
    if (old_) {
      setenv("PWD", old_->c_str(), 1);
    } else {
      unsetenv("PWD");
    }
  }

 private:
  std::optional<std::string> old_;
};

class WorkingDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    cwd_ = buf;
    link_ = tmp_ + "/here";
    std::filesystem::create_directory_symlink(cwd_, link_);
  }

  ::tolvex::testkit::TempDir dir_;
  std::string cwd_;                      // the system's answer
  // Declared after dir_, so dir_ is already constructed when this reads its path, since members
  // initialize in declaration order.
  const std::string tmp_ = dir_.path();  // not the current directory
  std::string link_;                     // a symbolic link to the current one
};

TEST_F(WorkingDirectoryTest, UsesPwdOnlyWhenItNamesTheSameDirectory) {
  const struct {
    const char* pwd;
    std::string want;
    const char* why;
  } cases[] = {
      {nullptr, cwd_, "unset"},
      {"", cwd_, "empty"},
      {link_.c_str(), link_, "symbolic link to the same directory"},
      {tmp_.c_str(), cwd_, "another directory"},
      {"here", cwd_, "relative"},
      {"/nonexistent-tolvex-dir", cwd_, "missing"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so PWD is restored at the end of each case before the next one
    // sets it.
    ScopedPwd pwd(c.pwd);
    StatusOr<std::string> got = WorkingDirectory();
    ASSERT_TRUE(got.ok()) << c.why;
    EXPECT_EQ(*got, c.want) << c.why;
  }
}

TEST_F(WorkingDirectoryTest, AbsolutePathJoinsAndCleans) {
  {
    ScopedPwd pwd(nullptr);
    EXPECT_EQ(*AbsolutePath("./x/../a.iso"), CleanPath(cwd_ + "/a.iso"));
    EXPECT_EQ(*AbsolutePath("a//b/"), CleanPath(cwd_ + "/a/b"));
    // An absolute argument never consults the working directory, so these two hold whatever PWD
    // is.
    EXPECT_EQ(*AbsolutePath("//data/./a.iso/"), "/data/a.iso");
    EXPECT_EQ(*AbsolutePath("/../.."), "/");
  }
  {
    // PWD with a trailing slash and dots still names this directory.
    std::string pwd_text = link_ + "/./";
    ScopedPwd pwd(pwd_text.c_str());
    EXPECT_EQ(*AbsolutePath("a.iso"), link_ + "/a.iso");
    // ".." is cleaned by name from the link's path, giving the link's directory rather than the
    // real parent of the current directory.
    EXPECT_EQ(*AbsolutePath(".."), tmp_);
  }
}

}  // namespace
}  // namespace tolvex::sign
