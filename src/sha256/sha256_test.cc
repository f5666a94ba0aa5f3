/*
 * Checks Sha256 against fixed lowercase-hex digests of the empty input and of "abc", comparing
 * through HexLower so any wrong byte fails the test.
 */
#include "sha256/sha256.h"

#include <gtest/gtest.h>

#include "sha256/testing.h"

namespace tolvex::sha256 {
namespace {

constexpr char kEmptyHex[] =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcHex[] =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256Test, KnownDigests) {
  // An empty view must still succeed and give the full digest, whose hex must match kEmptyHex
  // exactly.
  StatusOr<Bytes> empty = Sha256({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(HexLower(*empty), kEmptyHex);
  StatusOr<Bytes> abc = Sha256(AsBytes("abc"));
  ASSERT_TRUE(abc.ok());
  EXPECT_EQ(HexLower(*abc), kAbcHex);
}

}  // namespace
}  // namespace tolvex::sha256
