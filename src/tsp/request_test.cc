/*
 * Tests MakeRequest against the openssl command line. Each request is written to a temporary
 * directory and read back with "openssl ts -query -text", and the test searches that text for the
 * version, hash algorithm, nonce, certificate-required flag and imprint.
 */
#include "tsp/request.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/bytes.h"
#include "testkit/testing.h"
#include "tsp/testing.h"

namespace tolvex::tsp {
namespace {

// openssl's reading of the request as text.
std::string OpensslText(const Bytes& der) {
  testkit::TempDir dir;
  testkit::WriteBytes(dir / "req.der", der);
  testing::CommandResult r =
      testing::Openssl(dir, "ts -query -in req.der -text");
  EXPECT_EQ(r.exit_status, 0) << r.output;
  return r.output;
}

// openssl prints the nonce in upper-case hex, so the lower-case hex of the nonce is raised to
// match it.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(c));
  return text;
}

TEST(MakeRequestTest, OpensslReadsASha256RequestWithNonceAndCertReq) {
  Bytes imprint = StampImprint(ToBytes("stamped"));
  Request request = testing::Must(MakeRequest(imprint));
  ASSERT_EQ(request.nonce.size(), 16u);
  std::string text = OpensslText(request.der);
  EXPECT_NE(text.find("Version: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("Hash Algorithm: sha256"), std::string::npos) << text;
  EXPECT_NE(text.find("Nonce: 0x" + Upper(HexLower(request.nonce))),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Certificate required: yes"), std::string::npos) << text;
  // The imprint, as openssl dumps it in two rows of 16 octets.
  for (size_t row = 0; row < 2; ++row) {
    // openssl dumps the 32-octet imprint in rows that start with their offset. Within a row,
    // octets are separated by spaces, with a dash between the eighth and ninth octets.
    std::string dump = row == 0 ? "0000 - " : "0010 - ";
    for (size_t i = 0; i < 16; ++i) {
      dump += HexLower(ByteView(&imprint[16 * row + i], 1));
      if (i < 15) dump += i == 7 ? "-" : " ";
    }
    EXPECT_NE(text.find(dump), std::string::npos) << dump << "\n" << text;
  }
}

// Both requests are made over the same imprint, so a difference between them can only come from
// the random nonce.
TEST(MakeRequestTest, EachRequestHasItsOwnNonce) {
  Bytes imprint = StampImprint(ToBytes("stamped"));
  EXPECT_NE(testing::Must(MakeRequest(imprint)).nonce,
            testing::Must(MakeRequest(imprint)).nonce);
}

// A 20-octet imprint and an empty imprint are both refused by the length check.
TEST(MakeRequestTest, RefusesAnImprintThatIsNoSha256) {
  EXPECT_FALSE(MakeRequest(Bytes(20, 1)).ok());
  EXPECT_FALSE(MakeRequest(Bytes()).ok());
}

}  // namespace
}  // namespace tolvex::tsp
