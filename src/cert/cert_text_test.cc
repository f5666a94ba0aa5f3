/*
 * Tests the text forms. Names built from one CN attribute check RFC 2253 escaping, UTF-8 that is
 * kept as it is, escaped controls and line separators, and the cut at max_length. Certificates
 * from the test kit check the key text, the fingerprint's shape, the length of the dates and the
 * serial.
 */
#include "cert/cert_text.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>

#include "cert/testing.h"
#include "testkit/test_pki.h"

namespace tolvex::cert {
namespace {

// The DER of a name of one CN attribute, a UTF8String holding value.
Bytes CnName(const std::string& value) {
  UniquePtr<X509_NAME> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(
      name.get(), "CN", MBSTRING_UTF8,
      reinterpret_cast<const unsigned char*>(value.data()),
      static_cast<int>(value.size()), -1, 0);
  unsigned char* der = nullptr;
  int n = i2d_X509_NAME(name.get(), &der);
  // i2d_X509_NAME allocates der and returns its length; a non-positive length gives empty Bytes,
  // and the buffer is freed either way.
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

TEST(CertTextTest, NamesStayOnOneLine) {
  const struct {
    std::string value;
    std::string text;
    const char* reason;
  } cases[] = {
      {"Release Root", "CN=Release Root", "plain"},
      {"a,b+c", "CN=a\\,b\\+c", "RFC 2253 escapes"},
      {"line\nbreak\r\x7f", "CN=line\\0Abreak\\0D\\7F", "controls escaped"},
      {"\xe4\xb8\xad\xe6\x96\x87", "CN=\xe4\xb8\xad\xe6\x96\x87", "UTF-8 kept"},
      {"x\xe2\x80\xa8y", "CN=x\\E2\\80\\A8y", "line separator escaped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameText(CnName(c.value)), c.text) << c.reason;
  }
  // With a limit of 20, CN= plus 14 'a's plus "..." is exactly 20 bytes.
  EXPECT_EQ(NameText(CnName(std::string(60, 'a')), 20), "CN=aaaaaaaaaaaaaa...");
  // A cut never splits a UTF-8 character.
  EXPECT_EQ(NameText(CnName("\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"), 12),
            "CN=\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad");
  // With a limit of 11, the third character would make 12 bytes. Trimming until out plus "..."
  // fits drops the second character too, leaving 6 + 3 = 9 bytes.
  EXPECT_EQ(NameText(CnName("\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"), 11),
            "CN=\xe4\xb8\xad...");
  // 30 00 is an empty SEQUENCE, a name with no entries; 31 00 is an empty SET, which does not
  // decode as a name.
  EXPECT_EQ(NameText(Bytes{0x30, 0x00}), "(empty)");
  EXPECT_EQ(NameText(Bytes{0x31, 0x00}), "(unreadable)");
}

TEST(CertTextTest, DescribesKeyDatesAndFingerprint) {
  testkit::Issued rsa = testing::Must(
      testkit::MakeRoot(testkit::KeyType::kRsa2048, "Text RSA", 0));
  testkit::Issued sm2 =
      testing::Must(testkit::MakeRoot(testkit::KeyType::kSm2, "Text SM2", 0));
  testkit::Issued p256 =
      testing::Must(testkit::MakeRoot(testkit::KeyType::kP256, "Text P", 0));
  CertText r = DescribeCertificate(*testing::Parse(rsa));
  EXPECT_EQ(r.key, "RSA 2048 bits");
  EXPECT_EQ(r.subject, r.issuer);
  EXPECT_NE(r.subject.find("CN=Text RSA"), std::string::npos) << r.subject;
  // 95 characters: 32 hex pairs and 31 colons.
  EXPECT_EQ(r.sha256.size(), 32u * 3 - 1);
  EXPECT_EQ(r.sha256.find_first_not_of("0123456789ABCDEF:"), std::string::npos);
  // 20 characters, the length of the form 2026-01-31 12:00:00Z.
  EXPECT_EQ(r.not_before.size(), 20u) << r.not_before;
  EXPECT_EQ(r.not_before.back(), 'Z');
  EXPECT_EQ(DescribeCertificate(*testing::Parse(sm2)).key, "SM2");
  EXPECT_EQ(DescribeCertificate(*testing::Parse(p256)).key, "EC P-256");

  testkit::CertSpec spec;
  spec.serial = 0x0A1B;
  testkit::Issued numbered = testing::Must(
      testkit::IssueCert(spec, testkit::PooledKey(testkit::KeyType::kSm2, 0)));
  // 0x0A1B has its top bit clear, so DER adds no leading zero and the content octets are 0A 1B.
  EXPECT_EQ(DescribeCertificate(*testing::Parse(numbered)).serial, "0A:1B");
}

}  // namespace
}  // namespace tolvex::cert
