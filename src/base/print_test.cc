/*
 * Checks that FormatLine joins its operands with single spaces and ends with a newline, for text,
 * bytes, integers and errors.
 */
#include "base/print.h"

#include <gtest/gtest.h>

namespace tolvex {
namespace {

TEST(FormatLineTest, JoinsOperandsBySpacesAndEndsWithNewline) {
  Bytes digest = {227, 176, 0, 255};
  EXPECT_EQ(FormatLine({"/data/e.iso", "\n[digest]:", digest,
                        "\n[fileSize]:", int64_t{0}}),
            "/data/e.iso \n[digest]: [227 176 0 255] \n[fileSize]: 0\n");
  // The operand's own trailing space plus the separator gives two spaces.
  EXPECT_EQ(FormatLine({"chunkTime: ", 3}), "chunkTime:  3\n");
  EXPECT_EQ(FormatLine({Bytes{}}), "[]\n");
  EXPECT_EQ(FormatLine({-1, int64_t{9223372036854775807}}),
            "-1 9223372036854775807\n");
  EXPECT_EQ(FormatLine({Error("failed to open file")}),
            "failed to open file\n");
  EXPECT_EQ(FormatLine({}), "\n");
}

}  // namespace
}  // namespace tolvex
