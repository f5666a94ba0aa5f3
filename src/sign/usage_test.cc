/*
 * Pins the exact usage text and the listing built from the tool's registered options to fixed
 * strings, so any change to what users see fails here.
 */
#include "sign/usage.h"

#include <gtest/gtest.h>

#include "flags/listing.h"
#include "sign/options.h"
#include "sign/testing.h"

namespace tolvex::sign {
namespace {

TEST(UsageTest, UsageTextIsExact) {
  EXPECT_EQ(kUsageText,
            "Usage: \n"
            "\ttolvex-iso-sign -f FILE_PATH --conf CONFIGURE -tsa -1\n"
            "\ttolvex-iso-verify -f FILE_PATH -s SIGN_PATH\n"
            "option:");
}

TEST(UsageTest, ListingOfTheToolsOptionsIsExact) {
  Options options;
  flags::FlagSet flags;
  // A fresh FlagSet holds only the tool's own options, so the listing compares against them alone.
  RegisterOptions(flags, &options);
  EXPECT_EQ(flags::OptionListing(flags), testing::kOptionListing);
}

}  // namespace
}  // namespace tolvex::sign
