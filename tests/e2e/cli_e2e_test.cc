#include <gtest/gtest.h>

#include "run_tool.h"

namespace tolvex::e2e {
namespace {

TEST(CliE2eTest, NoArgumentsPrintNothingAndFail) {
  RunResult r = RunTool({});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 255);
}

}  // namespace
}  // namespace tolvex::e2e
