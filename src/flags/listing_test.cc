#include "flags/listing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tolvex::flags {
namespace {

// The listing of the tool's own options is pinned where they are
// registered; its defaults are all zero values.
TEST(OptionListingTest, RemarksDefaultsOtherThanZero) {
  std::string text = "a \"b\"";
  int64_t number = -5;
  bool yes = true;
  bool no = false;
  std::string empty;
  FlagSet flags;
  flags.String(&text, "text", "a text");
  flags.Int64(&number, "n", "a number");
  flags.Bool(&yes, "y", "on");
  flags.Bool(&no, "no", "off");
  flags.String(&empty, "e", "nothing");
  EXPECT_EQ(OptionListing(flags),
            "  -e string\n    \tnothing\n"
            "  -n int\n    \ta number (default -5)\n"
            "  -no\n    \toff\n"
            "  -text string\n    \ta text (default \"a \\\"b\\\"\")\n"
            "  -y\ton (default true)\n");
}

}  // namespace
}  // namespace tolvex::flags
