#ifndef TOLVEX_CLIENT_TESTING_H_
#define TOLVEX_CLIENT_TESTING_H_

// Helpers for tests that talk to a local HTTP server: a clean proxy
// environment, a cpp-httplib server on 127.0.0.1 and a test CA with a server
// certificate, besides the shared test helpers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/ossl.h"
#include "testkit/testing.h"

namespace tolvex::client::testing {

using ::tolvex::testkit::FdCapture;
using ::tolvex::testkit::ReadText;
using ::tolvex::testkit::TempDir;
using ::tolvex::testkit::WriteText;

// Unsets the proxy variables (and REQUEST_METHOD, which changes how they are
// read) while it lives, so that requests to 127.0.0.1 go straight to the
// test server whatever the machine's settings; Set() changes one for the
// test. Everything is restored afterwards.
class ProxyEnv {
 public:
  ProxyEnv() {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
          "ALL_PROXY", "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name,
                          v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~ProxyEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A cpp-httplib server listening on a loopback address (127.0.0.1 unless
// Start is given another) on a thread of its own while it lives. Register
// handlers on server() before Start().
class LocalServer {
 public:
  LocalServer() : server_(std::make_unique<httplib::Server>()) {}
  explicit LocalServer(std::unique_ptr<httplib::Server> server)
      : server_(std::move(server)) {}
  ~LocalServer() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  httplib::Server& server() { return *server_; }

  void Start(const std::string& address = "127.0.0.1") {
    address_ = address;
    port_ = server_->bind_to_any_port(address);
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only works once the accept loop runs.
    while (!server_->is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  int port() const { return port_; }
  std::string Url(const std::string& scheme = "http") const {
    return scheme + "://" + address_ + ":" + std::to_string(port_);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string address_;
  int port_ = 0;
};

// A port on 127.0.0.1 on which nothing listens: bound without listening,
// then freed, so connections to it are refused.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// PEM files of a test CA and of a server certificate that it issued for
// 127.0.0.1 and localhost, with the server's key.
struct TlsFiles {
  std::string ca_cert, server_cert, server_key;
};

namespace internal {

inline UniquePtr<X509> NewCert(EVP_PKEY* key, const std::string& cn,
                               X509* issuer, EVP_PKEY* issuer_key, bool ca,
                               long serial) {
  UniquePtr<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  std::vector<std::pair<int, const char*>> exts;
  if (ca) {
    exts = {{NID_basic_constraints, "critical,CA:TRUE"},
            {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  } else {
    exts = {{NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature"},
            {NID_ext_key_usage, "serverAuth"},
            {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}};
  }
  for (const auto& [nid, value] : exts) {
    UniquePtr<X509_EXTENSION> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    EXPECT_TRUE(ext) << value;
    X509_add_ext(cert.get(), ext.get(), -1);
  }
  EXPECT_GT(X509_sign(cert.get(), issuer_key, EVP_sha256()), 0);
  return cert;
}

inline std::string CertPem(X509* cert) {
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

inline std::string KeyPem(EVP_PKEY* key) {
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                           nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace internal

// Writes a fresh test CA and server certificate (P-256 keys) into dir.
inline TlsFiles MakeTlsFiles(const TempDir& dir) {
  UniquePtr<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  UniquePtr<EVP_PKEY> server_key(EVP_EC_gen("P-256"));
  UniquePtr<X509> ca = internal::NewCert(ca_key.get(), "Tolvex Test CA",
                                         nullptr, ca_key.get(), true, 1);
  UniquePtr<X509> server = internal::NewCert(server_key.get(), "127.0.0.1",
                                             ca.get(), ca_key.get(), false, 2);
  TlsFiles files{dir.File("ca.pem"), dir.File("server.pem"),
                 dir.File("server.key")};
  WriteText(files.ca_cert, internal::CertPem(ca.get()));
  WriteText(files.server_cert, internal::CertPem(server.get()));
  WriteText(files.server_key, internal::KeyPem(server_key.get()));
  return files;
}

}  // namespace tolvex::client::testing

#endif  // TOLVEX_CLIENT_TESTING_H_
