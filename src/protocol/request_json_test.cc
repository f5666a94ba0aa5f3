/*
 * Pins the exact JSON bytes of EncodeRequestJson, both for a default request and for texts that
 * need escaping.
 */
#include "protocol/request_json.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::protocol {
namespace {

TEST(RequestJsonTest, ZeroRequestHasAllMembersInOrder) {
  EXPECT_EQ(EncodeRequestJson(PKCS7Req{}),
            R"({"package_info":"","trust_pid":"","cert_number":"",)"
            R"("data":"","chunk_data":"","p7_sign":"","tsa_type":0})");
}

TEST(RequestJsonTest, EscapesAndNegativeTsaType) {
  PKCS7Req req;
  req.PackageInfo = "<a href=\"x\">&</a>\\";
  req.TrustPid = std::string("\n\r\t\x01\x1f\x7f\x00", 7);
  req.CertNumber = "\xE2\x80\xA8|\xE2\x80\xA9";
  req.Data = "q83v+/8AAQ==";
  req.ChunkData = "\xFF\xC3(";
  req.P7Sign = "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  req.TsaType = -1;
  EXPECT_EQ(
      EncodeRequestJson(req),
      R"({"package_info":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\\",)"
      R"("trust_pid":"\n\r\t\u0001\u001f)"
      "\x7f"
      R"(\u0000","cert_number":"\u2028|\u2029",)"
      R"("data":"q83v+/8AAQ==","chunk_data":"\ufffd\ufffd(",)"
      "\"p7_sign\":\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\","
      R"("tsa_type":-1})");
}

}  // namespace
}  // namespace tolvex::protocol
