/*
 * Unit tests that pin down how Error, OkStatus and StatusOr behave: an error's code beside its
 * message, the refusal to let an OK status pass as an error, access to a held value, and the abort
 * with the error's message when a value is read from a StatusOr that holds an error.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex {
namespace {

TEST(StatusTest, AnErrorHasACodeBesideItsMessage) {
  EXPECT_EQ(Error("x").code(), StatusCode::kFailed);
  EXPECT_EQ(Error(StatusCode::kNotFound, "x").code(), StatusCode::kNotFound);
  EXPECT_NE(Error(StatusCode::kNotFound, "x"), Error("x"));
  // No code makes an error read as success.
  Status ok_code = Error(StatusCode::kOk, "x");
  EXPECT_FALSE(ok_code.ok());
  // Error given kOk stores kFailed instead, so the status is an error both by ok() and by its
  // code.
  EXPECT_EQ(ok_code.code(), StatusCode::kFailed);
  EXPECT_EQ(OkStatus().code(), StatusCode::kOk);
}

TEST(StatusOrTest, BuiltFromAnOkStatusIsAnInternalError) {
  // An OK status carries no value to hold, so the StatusOr replaces it with this fixed internal
  // error.
  StatusOr<int> v = OkStatus();
  EXPECT_FALSE(v.ok());
  EXPECT_EQ(v.status(),
            Error("internal error: StatusOr built from an OK status"));
}

TEST(StatusOrTest, KeepsTheErrorItWasBuiltFrom) {
  StatusOr<std::string> v = Error("");
  EXPECT_FALSE(v.ok());
  // An error built from an empty message still compares equal to another error with the same empty
  // message.
  EXPECT_EQ(v.status(), Error(""));  // an empty text is still an error
}

TEST(StatusOrTest, GivesItsValue) {
  StatusOr<std::vector<int>> v = std::vector<int>{1, 2};
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[1], 2);
  // std::move(v).value() uses the rvalue overload, and the moved-out vector must equal what was
  // stored.
  std::vector<int> moved = std::move(v).value();
  EXPECT_EQ(moved, (std::vector<int>{1, 2}));
}

using StatusOrDeathTest = ::testing::Test;

TEST_F(StatusOrDeathTest, ValueOfAnErrorAbortsWithItsMessage) {
  // The threadsafe style runs the test binary again for each death check rather than forking the
  // current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StatusOr<int> v = Error("no such thing");
  const StatusOr<int>& cv = v;
  // EXPECT_DEATH matches its second argument as a regular expression against the dying process's
  // stderr, hence the escaped parentheses; each of the four accessors (value(), const operator*,
  // rvalue value(), operator->) must abort.
  EXPECT_DEATH((void)v.value(),
               "value\\(\\) of a StatusOr that holds an error: no such thing");
  EXPECT_DEATH((void)*cv, "no such thing");
  EXPECT_DEATH((void)std::move(v).value(), "no such thing");
  StatusOr<std::string> s = Error("gone");
  EXPECT_DEATH((void)s->size(), "gone");
}

}  // namespace
}  // namespace tolvex
