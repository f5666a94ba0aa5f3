/*
 * Builds the Keyring that the server signs with from a parsed ServerConfig. For each configured
 * key it loads the certificate chain, takes the signer's public key from it, opens the private key
 * from a PKCS#11 token or a file, and makes one test signature to prove the two belong together.
 * It then reads each client's secret and loads the time-stamper. The first failure returns an
 * error naming the key's configuration location, so no partly loaded keyring is returned. Find and
 * Client look up entries of a loaded keyring, and DescribeConfig renders config and keyring as the
 * text check-config prints.
 */
#include "server/keyring.h"

#include <openssl/x509.h>

#include "server/file_key.h"
#include "server/pkcs11_key.h"

namespace tolvex::server {

// Linear scan in configuration order; the first key with the number wins, so a later key that
// repeats a certificate number is never found.
LoadedKey* Keyring::Find(const std::string& cert_number) const {
  for (const auto& k : keys) {
    if (k->cert_number == cert_number) return k.get();
  }
  return nullptr;
}

// The returned pointer points into clients and stays valid only while this Keyring is alive.
const LoadedClient* Keyring::Client(const std::string& appid) const {
  auto it = clients.find(appid);
  return it == clients.end() ? nullptr : &it->second;
}

// ok is true only when signing succeeded and the signature verifies against the certificate's key;
// *why is written only on failure, so on success the caller's string is left as it was.
bool TestSignature(const LoadedKey& key, std::string* why) {
  static constexpr std::string_view kProbe =
      "tolvex-sign-server test signature";
  // Goes through the SigningKey interface, so the same probe tests a token key and a file key
  // alike.
  StatusOr<Bytes> sig = key.key->Sign(AsBytes(kProbe));
  bool ok = sig.ok() && isoverify::VerifyWithPkey(key.public_key.get(),
                                                  AsBytes(kProbe), *sig);
  // Tells apart a key that cannot sign at all (its own message) from one whose signature does not
  // match the certificate.
  if (!sig.ok()) {
    *why = sig.status().message();
  } else if (!ok) {
    *why =
        "its test signature does not verify with the certificate's key: "
        "the key and the certificate do not belong together";
  }
  return ok;
}

StatusOr<std::shared_ptr<Keyring>> LoadKeyring(const ServerConfig& config) {
  auto ring = std::make_shared<Keyring>();
  for (const KeyConfig& kc : config.keys) {
    auto k = std::make_unique<LoadedKey>();
    k->cert_number = kc.cert_number;
    // The chain comes first because the public key that the test signature is checked against is
    // taken from it.
    StatusOr<isoverify::SignerCertificates> certs =
        isoverify::LoadChain(kc.chain_file);
    if (!certs.ok()) return Error(kc.where + ": " + certs.status().message());
    k->certs = std::move(*certs);
    StatusOr<UniquePtr<EVP_PKEY>> pub = isoverify::SignerPublicKey(k->certs);
    if (!pub.ok()) {
      return Error(kc.where + ": " + kc.chain_file + ": " +
                   pub.status().message());
    }
    k->public_key = std::move(*pub);
    if (kc.pkcs11) {
      StatusOr<std::string> pin = ReadSecret(kc.pin);
      if (!pin.ok()) return pin.status();
      // The PIN goes into a copy of the settings, so the config itself never holds the secret.
      Pkcs11KeySettings settings = *kc.pkcs11;
      settings.pin = std::move(*pin);
      StatusOr<std::unique_ptr<isoverify::SigningKey>> key =
          OpenPkcs11Key(settings);
      if (!key.ok()) return Error(kc.where + ": " + key.status().message());
      k->key = std::move(*key);
    } else {
      StatusOr<std::unique_ptr<isoverify::SigningKey>> key =
          LoadFileKey(kc.key_file);
      if (!key.ok()) return Error(kc.where + ": " + key.status().message());
      k->key = std::move(*key);
    }
    std::string why;
    // A key that cannot sign, or that does not match its certificate, fails the whole load.
    if (!TestSignature(*k, &why)) {
      return Error(kc.where + ": certificate number " + kc.cert_number + ": " +
                   why);
    }
    // Only keys that passed are stored, with ready at its default of true.
    ring->keys.push_back(std::move(k));
  }
  for (const ClientConfig& cc : config.clients) {
    StatusOr<std::string> secret = ReadSecret(cc.secret);
    if (!secret.ok()) return secret.status();
    LoadedClient c;
    c.appid = cc.appid;
    c.secret = std::move(*secret);
    // Copied into a set, so repeated certificate numbers collapse to one.
    c.certs.insert(cc.certs.begin(), cc.certs.end());
    c.rate = cc.rate;
    c.burst = cc.burst;
    // emplace does not replace an existing key, so for a repeated appid the first client's
    // settings are kept.
    ring->clients.emplace(cc.appid, std::move(c));
  }
  StatusOr<std::unique_ptr<Timestamper>> stamper = Timestamper::Load(config);
  if (!stamper.ok()) return stamper.status();
  ring->stamper = std::move(*stamper);
  return ring;
}

std::string DescribeConfig(const ServerConfig& config, const Keyring& keyring) {
  std::string out;
  out += "node " + config.node + "\n";
  for (const Listener& l : config.listeners) {
    if (l.unix_socket) {
      out += "listen unix " + l.path + "\n";
    } else {
      // IPv6 literals are bracketed, e.g. host "::1" with port 8443 prints "[::1]:8443".
      std::string host =
          l.host.find(':') != std::string::npos ? "[" + l.host + "]" : l.host;
      out += "listen tcp " + host + ":" + std::to_string(l.port) +
             (config.tls_cert_file.empty() ? " (http)" : " (https)") + "\n";
    }
  }
  out += "audit " + config.audit_file + "\n";
  for (const auto& k : keyring.keys) {
    // Decodes the first DER certificate of the chain only to print its subject.
    const unsigned char* p = k->certs.chain.front().data();
    UniquePtr<X509> cert(d2i_X509(
        nullptr, &p, static_cast<long>(k->certs.chain.front().size())));
    // Stays "?" when the DER does not parse.
    std::string subject = "?";
    if (cert) {
      char* s =
          X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0);
      if (s != nullptr) subject = s;
      // X509_NAME_oneline allocated the string because no buffer was passed; it is released here.
      OPENSSL_free(s);
    }
    // "test signature verified" is printed unconditionally because LoadKeyring keeps only keys
    // that passed.
    out += "key " + k->cert_number + ": " + k->key->Describe() + "; " +
           std::to_string(k->certs.chain.size()) + " certificate(s), signer " +
           subject + "; test signature verified\n";
  }
  for (const auto& [appid, c] : keyring.clients) {
    std::string certs;
    for (const std::string& n : c.certs)
      certs += (certs.empty() ? "" : ", ") + n;
    // std::to_string prints six decimals, so 2.5 becomes "2.500000"; cutting just past the dot
    // plus one digit gives "2.5/s". A rate of 0 or less is shown as unlimited.
    out += "client " + appid + ": certificate numbers " + certs + "; rate " +
           (c.rate > 0 ? std::to_string(c.rate).substr(
                             0, std::to_string(c.rate).find('.') + 2) +
                             "/s"
                       : "unlimited") +
           "; secret loaded (not shown)\n";
  }
  // The stamper adds its own lines.
  if (keyring.stamper != nullptr) out += keyring.stamper->Describe();
  return out;
}

}  // namespace tolvex::server
