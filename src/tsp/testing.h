#ifndef TOLVEX_TSP_TESTING_H_
#define TOLVEX_TSP_TESTING_H_

// Helpers of the tsp unit's tests (test code only): the test authority's
// certificates, the openssl command, and its configuration for
// "openssl ts -reply".

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/der.h"
#include "base/status.h"
#include "testkit/test_pki.h"
#include "testkit/testing.h"
#include "tsp/issuer.h"
#include "tsp/request.h"

namespace tolvex::tsp::testing {

inline constexpr char kPolicy[] = "1.2.3.4.1";
inline constexpr int64_t kDay = 24 * 3600;

// The value; aborts the test binary on an error, since every later step
// needs it.
template <typename T>
T Must(StatusOr<T> value) {
  if (!value.ok()) {
    ADD_FAILURE() << value.status().message();
    std::abort();
  }
  return std::move(value).value();
}

// The DER of an extendedKeyUsage of id-kp-timeStamping alone.
inline Bytes TimeStampingUsage() {
  return {0x30, 0x0a, 0x06, 0x08, 0x2b, 0x06,
          0x01, 0x05, 0x05, 0x07, 0x03, 0x08};
}

enum class Usage { kCritical, kNotCritical, kNone };

// The options of the test authority's certificate: a signing certificate with
// the extended key usage as asked, valid from now + not_before to now +
// not_after (seconds).
inline testkit::CertSpec TsaCertOptions(Usage usage, int64_t serial,
                                        int64_t not_before = -3600,
                                        int64_t not_after = 365 * kDay) {
  testkit::CertSpec options;
  options.common_name = "Tolvex Test TSA";
  options.serial = serial;
  options.not_before_offset = not_before;
  options.not_after_offset = not_after;
  if (usage != Usage::kNone) {
    options.extensions.push_back(
        {"2.5.29.37", usage == Usage::kCritical, TimeStampingUsage()});
  }
  return options;
}

// A self-signed root CA valid from now + not_before to now + not_after.
inline testkit::Issued Root(const std::string& name, int key_index,
                            int64_t not_before = -3600,
                            int64_t not_after = 10 * 365 * kDay) {
  testkit::CertSpec options;
  options.common_name = name;
  options.ca = true;
  options.key_cert_sign = true;
  options.not_before_offset = not_before;
  options.not_after_offset = not_after;
  return Must(testkit::IssueCert(
      options, testkit::PooledKey(testkit::KeyType::kP256, key_index)));
}

// The test authority's key, the same for every certificate of it.
inline UniquePtr<EVP_PKEY> TsaKey() {
  return testkit::PooledKey(testkit::KeyType::kP256, 7);
}

inline testkit::Issued Tsa(Usage usage, int64_t serial,
                           const testkit::Issued& root,
                           int64_t not_before = -3600,
                           int64_t not_after = 365 * kDay) {
  return Must(testkit::IssueCert(
      TsaCertOptions(usage, serial, not_before, not_after), TsaKey(), &root));
}

struct CommandResult {
  int exit_status = -1;
  std::string output;  // standard output and error
};

// Runs "openssl ARGS" in dir, whose words are quoted by the caller.
inline CommandResult Openssl(const testkit::TempDir& dir,
                             const std::string& args) {
  std::string out = dir / "openssl.out";
  std::string command =
      "cd '" + dir.path() + "' && openssl " + args + " >'" + out + "' 2>&1";
  int status = std::system(command.c_str());
  CommandResult result;
  result.exit_status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = testkit::ReadText(out);
  return result;
}

// Writes tsa.pem, tsa.key, serial (0x2A, so the first token's serial is
// 0x2B) and tsa.cnf into dir, for "openssl ts -reply -config tsa.cnf": a
// SHA-256 authority with ESSCertIDv2, accuracy 1.5 s, its name stated and
// the policy kPolicy.
inline void WriteOpensslTsa(const testkit::TempDir& dir,
                            const testkit::Issued& tsa) {
  testkit::WriteText(dir / "tsa.pem", tsa.pem);
  testkit::WriteText(dir / "tsa.key",
                     Must(testkit::PrivateKeyPem(tsa.key.get())));
  testkit::WriteText(dir / "serial", "2A\n");
  testkit::WriteText(dir / "tsa.cnf",
                     "[ tsa ]\n"
                     "default_tsa = tsa_config\n"
                     "[ tsa_config ]\n"
                     "serial = " +
                         dir / "serial" + "\n" +
                         "signer_cert = " + dir / "tsa.pem" + "\n" +
                         "signer_key = " + dir / "tsa.key" + "\n" +
                         "signer_digest = sha256\n"
                         "default_policy = " +
                         kPolicy + "\n" +
                         "digests = sha256\n"
                         "accuracy = secs:1, millisecs:500\n"
                         "ordering = no\n"
                         "tsa_name = yes\n"
                         "ess_cert_id_alg = sha256\n");
}

// An authority of ours with tsa's certificate (made with TsaKey), a
// synchronised clock, the given accuracy and, when at is not null, tokens
// that state the Unix time *at (read at each request).
inline std::unique_ptr<TsaIssuer> Issuer(
    const testkit::Issued& tsa,
    std::chrono::microseconds accuracy = std::chrono::seconds(1),
    const int64_t* at = nullptr) {
  IssuerConfig config;
  config.key = TsaKey();
  config.cert = tsa.der;
  config.policy_oid = kPolicy;
  config.accuracy = accuracy;
  config.clock_synchronised = [] { return true; };
  if (at != nullptr) config.now = [at] { return GenTime{*at, {}}; };
  return Must(TsaIssuer::Create(std::move(config)));
}

// The TimeStampToken (DER ContentInfo) of a granted TimeStampResp, or
// empty when it holds none.
inline Bytes TokenOfResponse(ByteView response) {
  der::Reader outer(response), resp;
  der::Element status, token;
  if (!outer.ReadContents(der::kSequence, &resp) || !resp.ReadAny(&status) ||
      !resp.ReadAny(&token)) {
    return {};
  }
  return Bytes(token.full.begin(), token.full.end());
}

// issuer's token over stamped (imprint StampImprint(stamped)).
inline StatusOr<Bytes> StampWith(const TsaIssuer& issuer, ByteView stamped) {
  StatusOr<Request> request = MakeRequest(StampImprint(stamped));
  if (!request.ok()) return request.status();
  StatusOr<Bytes> response = issuer.Respond(request->der);
  if (!response.ok()) return response.status();
  Bytes token = TokenOfResponse(*response);
  if (token.empty()) return Error("the authority granted no token");
  return token;
}

}  // namespace tolvex::tsp::testing

#endif  // TOLVEX_TSP_TESTING_H_
