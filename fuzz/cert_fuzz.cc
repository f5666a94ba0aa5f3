// libFuzzer entry: certificates in PEM (or one in DER) as the trusted
// directory and signature files bring them. The input is read as a ".crt"
// file by the trusted-directory loader, and each of its PEM blocks (at most
// eight) is parsed as a certificate; the first then goes through the chain
// check with the later ones as intermediates, once against the seeds' roots
// and once against the last block as its root, and its key is taken out.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cert/cert.h"
#include "cert/trust_dir.h"
#include "cert/trust_store.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string* trust_dir = nullptr;

void RemoveTrustDir() {
  std::error_code ignored;
  std::filesystem::remove_all(*trust_dir, ignored);
}

// The input as the only file of the loader's directory.
void WriteInput(std::string_view data) {
  std::string path = *trust_dir + "/input.crt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) std::abort();
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tolvex::fuzz::LoadSeedRoots();
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvex-cert-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  trust_dir = new std::string(pattern);
  std::atexit(RemoveTrustDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvex;  // NOLINT
  std::string_view text(reinterpret_cast<const char*>(data), size);

  WriteInput(text);
  (void)cert::ScanTrustDir(*trust_dir);

  (void)cert::parseCertificate(ByteView(data, size));

  std::vector<cert::CertPtr> certs;
  for (size_t at = text.find("-----BEGIN");
       at != std::string_view::npos && certs.size() < 8;
       at = text.find("-----BEGIN", at + 1)) {
    StatusOr<cert::CertPtr> c = cert::readCertificatePem(text.substr(at));
    if (c.ok()) certs.push_back(*c);
  }
  if (certs.empty()) return 0;

  static const std::vector<cert::CertPtr>* roots =
      new std::vector<cert::CertPtr>(cert::ProcessTrustStore().roots);
  std::vector<cert::CertPtr> intermediates(certs.begin() + 1, certs.end());
  cert::CertInfo info{certs.front(), *roots};
  (void)info.VerifyRootChain(intermediates);
  (void)info.GetPublicKey();
  cert::CertInfo own{certs.front(), {certs.back()}};
  (void)own.VerifyRootChain(intermediates);
  return 0;
}
