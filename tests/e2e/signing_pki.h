#ifndef TOLVEX_TESTS_E2E_SIGNING_PKI_H_
#define TOLVEX_TESTS_E2E_SIGNING_PKI_H_

#include <string>

namespace tolvex::e2e {

// The signers of the local signing service for the end-to-end tests: an RSA
// and an SM2 signing certificate, each under a root of its own made with a
// fresh key, so that nothing else any test makes chains to these roots. The
// roots are put into the tool's trusted directory under names of this
// process (written whole, then renamed) and removed again when the object
// goes; keys and chains live in a temporary directory.
class SigningPki {
 public:
  static constexpr char kRsaCert[] = "2001";
  static constexpr char kSm2Cert[] = "2002";

  // Throws std::runtime_error when a key, certificate or file cannot be
  // made.
  explicit SigningPki(const std::string& trust_dir);
  ~SigningPki();
  SigningPki(const SigningPki&) = delete;
  SigningPki& operator=(const SigningPki&) = delete;

  // A service configuration (without port) that accepts appid with secret
  // and signs with kRsaCert and kSm2Cert.
  std::string ServiceYaml(const std::string& appid,
                          const std::string& secret) const;
  // Writes a self-signed TLS certificate and key into dir and gives the tls
  // section of a service configuration that uses them.
  std::string TlsYaml(const std::string& dir) const;
  // The directory of the keys (rsa.key, sm2.key) and chains
  // (rsa-chain.pem, sm2-chain.pem).
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string rsa_root_path_;
  std::string sm2_root_path_;
};

}  // namespace tolvex::e2e

#endif  // TOLVEX_TESTS_E2E_SIGNING_PKI_H_
