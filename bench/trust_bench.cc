// Trusted roots in bulk for bench/trust.sh: writes COUNT self-signed CA
// roots as PEM files root-NNNNN.crt into DIR (made when missing), with
// distinct names and serial numbers, alternately under one pooled RSA-2048
// and one SM2 key, so that writing many is cheap while each still parses as
// a separate certificate.
//
//   tolvex_trust_bench make DIR COUNT

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "testkit/test_pki.h"

namespace tolvex {
namespace {

using testkit::CertSpec;
using testkit::KeyType;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tolvex_trust_bench: %s\n", what.c_str());
  std::exit(1);
}

int Make(const std::string& dir, long count) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) Die("cannot create " + dir + ": " + ec.message());
  for (long i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "root-%05ld", i);
    CertSpec fields;
    fields.common_name = std::string("Bench Root ") + name;
    fields.ca = true;
    fields.key_cert_sign = true;
    fields.serial = i + 1;
    StatusOr<testkit::Issued> root = testkit::IssueCert(
        fields,
        testkit::PooledKey(i % 2 == 0 ? KeyType::kRsa2048 : KeyType::kSm2));
    if (!root.ok()) Die(root.status().message());
    Status written =
        testkit::WriteTextFile(dir + "/" + name + ".crt", root->pem);
    if (!written.ok()) Die(written.message());
  }
  return 0;
}

}  // namespace
}  // namespace tolvex

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "make") {
    char* end = nullptr;
    long count = std::strtol(argv[3], &end, 10);
    if (*end == '\0' && count >= 0) return tolvex::Make(argv[2], count);
  }
  std::fprintf(stderr, "usage: tolvex_trust_bench make DIR COUNT\n");
  return 2;
}
