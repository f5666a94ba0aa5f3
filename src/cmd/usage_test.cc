/*
 * Pins the exact usage text and the exact option listing for the tool's options. It also checks
 * the default remarks that only non-zero defaults produce.
 */
#include "cmd/usage.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/options.h"

namespace tolvex::cmd {
namespace {

TEST(UsageTest, UsageTextIsExact) {
  EXPECT_EQ(kUsageText,
            "Usage: \n"
            "\ttolvex-iso-sign -f FILE_PATH --conf CONFIGURE -tsa -1\n"
            "\ttolvex-iso-verify -f FILE_PATH -s SIGN_PATH\n"
            "option:");
}

// Options come in name order, with the kind after the name. The one-letter truth option -h keeps
// its help on the same line after a tab.
TEST(UsageTest, ListingOfTheToolsOptionsIsExact) {
  Options options;
  FlagSet flags;
  RegisterOptions(flags, &options);
  EXPECT_EQ(OptionListing(flags),
            "  -conf string\n"
            "    \t--conf CONFIGURE\n"
            "    \tabout host, certificate number, appid, secret...\n"
            "  -f string\n"
            "    \t-f file_path\n"
            "    \tthe file to be signed, this argument must be present\n"
            "  -h\tthis help\n"
            "  -s string\n"
            "    \t-s sign_path\n"
            "    \tthe signature, this argument must be present\n"
            "  -tsa int\n"
            "    \t-tsa timeType\n"
            "    \t-1 no tsa;0 quillmere tsa;1 wosign tsa\n");
}

// Not used by the tool's own options, whose defaults are all zero values.
TEST(UsageTest, ListingRemarksDefaultsOtherThanZero) {
  // Each kind is given one non-zero default and one zero default. The expected text shows the
  // string default quoted with escapes and the true default remarked, while the empty string and
  // false get no remark. -y's help stays on its line but -no's does not.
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
}  // namespace tolvex::cmd
