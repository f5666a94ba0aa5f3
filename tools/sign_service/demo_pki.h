#ifndef TOLVEX_TOOLS_SIGN_SERVICE_DEMO_PKI_H_
#define TOLVEX_TOOLS_SIGN_SERVICE_DEMO_PKI_H_

#include <string>

#include "base/status.h"

namespace tolvex::signservice {

struct DemoOptions {
  std::string dir;   // created if missing
  bool sm2 = false;  // SM2 keys and certificates instead of RSA
  bool tls = false;  // also a self-signed TLS certificate: HTTPS
  int port = 0;      // written into both configurations
  std::string appid = "tolvex-demo";
  std::string cert_number = "1001";
};

// Writes a demo PKI and the matching configurations into options.dir:
// root.crt (the root to trust), signer.key and signer-chain.pem (signing
// key; its certificate, issued by the root, then the root), with tls
// tls.crt and tls.key, then service.yaml and client.yaml (host, cert, appid
// and a fresh random secret). Keys and client.yaml are readable by the owner
// only. Fails with the first file or OpenSSL error.
Status WriteDemo(const DemoOptions& options);

}  // namespace tolvex::signservice

#endif  // TOLVEX_TOOLS_SIGN_SERVICE_DEMO_PKI_H_
