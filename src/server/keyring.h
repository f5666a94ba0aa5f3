#ifndef TOLVEX_SERVER_KEYRING_H_
#define TOLVEX_SERVER_KEYRING_H_

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ossl.h"
#include "base/status.h"
#include "isoverify/signer_chain.h"
#include "isoverify/signing_key.h"
#include "server/server_config.h"
#include "server/timestamper.h"

namespace tolvex::server {

// A key ready to sign, with its certificates.
struct LoadedKey {
  std::string cert_number;
  std::unique_ptr<isoverify::SigningKey> key;
  isoverify::SignerCertificates certs;
  UniquePtr<EVP_PKEY> public_key;  // of the signer's certificate
  // False after a failed signature or test signature, true again once a
  // test signature verifies (loading made the first). Changed only by
  // SignHandler::SetKeyReady, which keeps the metric in step.
  std::atomic<bool> ready{true};
};

struct LoadedClient {
  std::string appid;
  std::string secret;
  std::set<std::string> certs;
  double rate = 0;
  double burst = 0;
};

// The keys and clients the server serves; replaced whole on reload and kept
// alive by the requests that use it. Read-only after loading but for the
// ready flags.
struct Keyring {
  std::vector<std::unique_ptr<LoadedKey>> keys;
  std::map<std::string, LoadedClient> clients;
  // The time-stamp authorities; never null once loaded.
  std::shared_ptr<const Timestamper> stamper;

  LoadedKey* Find(const std::string& cert_number) const;
  const LoadedClient* Client(const std::string& appid) const;
};

// Loads every key, certificate chain and secret of config and the
// time-stamp authorities, and makes one test signature with each key. Fails
// with the first problem, naming the configuration's file, line and key.
StatusOr<std::shared_ptr<Keyring>> LoadKeyring(const ServerConfig& config);

// Signs a fixed text with key and verifies it with the certificate's key;
// returns whether it verified, and gives the failure in *why. Sets nothing.
bool TestSignature(const LoadedKey& key, std::string* why);

// What check-config prints: listeners, audit file, keys and clients, one
// line each; secrets never.
std::string DescribeConfig(const ServerConfig& config, const Keyring& keyring);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_KEYRING_H_
