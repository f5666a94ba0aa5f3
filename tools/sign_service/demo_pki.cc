/*
 * Generates a throwaway PKI for the local signing service and writes it, with matching service and
 * client configurations, into one directory. WriteDemo creates a root key with a CA certificate,
 * then a signer key whose certificate the root issues, and, if asked, a separate TLS key and
 * certificate, all through testkit helpers. Private keys and both YAML files go through
 * WritePrivateFile so they are created owner-only. Public certificates use the ordinary text
 * writer. One random secret is generated and written into both configurations, so the client can
 * authenticate to the service it is paired with.
 */
#include "sign_service/demo_pki.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/bytes.h"
#include "base/file.h"
#include "testkit/test_pki.h"

namespace tolvex::signservice {
namespace {

using testkit::KeyType;

// Creates or truncates path with mode 0600 before anything is written, so
// a secret or key is never readable by others, not even for a moment.
Status WritePrivateFile(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return PathError("open", path, errno);
  // fchmod is still needed: the mode given to open applies only when the file is created, and the
  // umask can narrow it, so an existing file would otherwise keep its old mode through O_TRUNC.
  if (::fchmod(fd.get(), 0600) != 0) return PathError("chmod", path, errno);
  if (int err = WriteAll(fd.get(), AsBytes(text)); err != 0) {
    return PathError("write", path, err);
  }
  // A failing close can report a write error the file system deferred, so its result is checked as
  // well.
  if (fd.Close() != 0) return PathError("close", path, errno);
  return OkStatus();
}

StatusOr<std::string> RandomSecret() {
  unsigned char raw[24];
  // 24 random bytes become a 48-character lowercase hex string. A result other than 1 from
  // RAND_bytes means the generator could not supply them.
  if (RAND_bytes(raw, sizeof raw) != 1) return Error("random: no entropy");
  return HexLower(ByteView(raw, sizeof raw));
}

// Wraps s in double quotes as it stands, with no escaping of the characters inside.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

Status WriteDemo(const DemoOptions& o) {
  std::error_code ec;
  std::filesystem::create_directories(o.dir, ec);
  if (ec) return Error("mkdir " + o.dir + ": " + ec.message());
  // Joins with a plain "/", so dir "out" and "root.crt" give "out/root.crt".
  auto in_dir = [&o](const char* name) { return o.dir + "/" + name; };

  // Fresh keys, never the test key pool: the demo root is trusted by the
  // local binary, and the pool's keys are known to every test.
  const KeyType kind = o.sm2 ? KeyType::kSm2 : KeyType::kRsa2048;
  StatusOr<UniquePtr<EVP_PKEY>> root_key = testkit::NewKey(kind);
  if (!root_key.ok()) return root_key.status();
  StatusOr<UniquePtr<EVP_PKEY>> leaf_key_pair = testkit::NewKey(kind);
  if (!leaf_key_pair.ok()) return leaf_key_pair.status();
  testkit::CertSpec root_spec;
  root_spec.common_name =
      o.sm2 ? "Tolvex Demo Root SM2" : "Tolvex Demo Root RSA";
  root_spec.ca = true;
  root_spec.key_cert_sign = true;
  // The root is issued without an issuer argument, while the leaf below passes &*root so that the
  // root key signs it.
  StatusOr<testkit::Issued> root =
      testkit::IssueCert(root_spec, std::move(*root_key));
  if (!root.ok()) return root.status();
  testkit::CertSpec leaf_spec;
  leaf_spec.common_name = "Tolvex Demo Signer";
  StatusOr<testkit::Issued> leaf =
      testkit::IssueCert(leaf_spec, std::move(*leaf_key_pair), &*root);
  if (!leaf.ok()) return leaf.status();
  // Only the leaf key is serialized. The root key is never written, so nothing more can be issued
  // under this root once the function returns.
  StatusOr<std::string> leaf_key = testkit::PrivateKeyPem(leaf->key.get());
  if (!leaf_key.ok()) return leaf_key.status();

  Status st = testkit::WriteTextFile(in_dir("root.crt"), root->pem);
  if (st.ok()) st = WritePrivateFile(in_dir("signer.key"), *leaf_key);
  if (st.ok()) {
    // The chain file holds the leaf PEM first, then the root PEM.
    st = testkit::WriteTextFile(in_dir("signer-chain.pem"),
                                leaf->pem + root->pem);
  }
  if (!st.ok()) return st;

  std::string tls_section;
  if (o.tls) {
    // The TLS certificate always gets its own P-256 key, whatever o.sm2 says, and is issued
    // without an issuer, apart from the demo root.
    StatusOr<UniquePtr<EVP_PKEY>> key = testkit::NewKey(KeyType::kP256);
    if (!key.ok()) return key.status();
    testkit::CertSpec spec;
    spec.common_name = "127.0.0.1";
    StatusOr<testkit::Issued> tls = testkit::IssueCert(spec, std::move(*key));
    if (!tls.ok()) return tls.status();
    StatusOr<std::string> tls_key = testkit::PrivateKeyPem(tls->key.get());
    if (!tls_key.ok()) return tls_key.status();
    st = testkit::WriteTextFile(in_dir("tls.crt"), tls->pem);
    if (st.ok()) st = WritePrivateFile(in_dir("tls.key"), *tls_key);
    if (!st.ok()) return st;
    // The file names here are relative, in line with the note written at the top of service.yaml.
    tls_section = "tls:\n  cert: tls.crt\n  key: tls.key\n";
  }

  StatusOr<std::string> secret = RandomSecret();
  if (!secret.ok()) return secret.status();
  // The same port string goes into both files, so the client's host URL and the service's port
  // agree.
  const std::string port = std::to_string(o.port);
  std::string service =
      "# Local signing service (demo). Relative file names are relative to\n"
      "# this file's directory.\n"
      "listen: 127.0.0.1\n"
      "port: " +
      port +
      "\n"
      "prefix: \"\"\n"
      "timestamp_window: 300\n"
      "apps:\n"
      "  - appid: " +
      Quoted(o.appid) +
      "\n"
      "    secret: " +
      Quoted(*secret) +
      "\n"
      "signers:\n"
      "  - cert_number: " +
      Quoted(o.cert_number) +
      "\n"
      "    key: signer.key\n"
      "    chain: signer-chain.pem\n" +
      tls_section;
  std::string client =
      "host: " +
      Quoted((o.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + port) +
      "\n"
      "cert: " +
      Quoted(o.cert_number) +
      "\n"
      "appid: " +
      Quoted(o.appid) +
      "\n"
      "secret: " +
      Quoted(*secret) + "\n";
  // Both configurations carry the secret, so both are owner-only. They are written last, so an
  // earlier failure leaves no configuration that points at missing keys.
  st = WritePrivateFile(in_dir("service.yaml"), service);
  if (st.ok()) st = WritePrivateFile(in_dir("client.yaml"), client);
  return st;
}

}  // namespace tolvex::signservice
