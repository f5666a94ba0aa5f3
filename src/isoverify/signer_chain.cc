/*
 * Builds the certificate side of a signer. LoadChain reads a PEM file into a DER chain, then
 * SignerCertificatesOf checks that the chain is non-empty and derives the signer's
 * IssuerAndSerialNumber from its first certificate through IssuerAndSerial. SignerPublicKey takes
 * the key from that same first certificate. OpenSSL errors are cleared before returning so they do
 * not reach later calls on the thread.
 */
#include "isoverify/signer_chain.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <utility>

#include "base/der.h"
#include "base/file.h"

namespace tolvex::isoverify {

StatusOr<Bytes> IssuerAndSerial(ByteView certificate) {
  der::Reader in(certificate);
  der::Reader cert;
  der::Reader tbs;
  der::Element version, serial, algorithm, issuer;
  bool present = false;
  // Only the to-be-signed fields up to the issuer are read, in their order: the optional [0]
  // version, serial, signature algorithm and issuer. Later fields are not checked.
  if (!in.ReadContents(der::kSequence, &cert) ||
      !cert.ReadContents(der::kSequence, &tbs) ||
      !tbs.ReadOptional(der::ContextTag(0, true), &version, &present) ||
      !tbs.ReadElement(der::kInteger, &serial) ||
      !tbs.ReadElement(der::kSequence, &algorithm) ||
      !tbs.ReadElement(der::kSequence, &issuer)) {
    return Error("malformed certificate");
  }
  der::Writer w;
  // The issuer goes before the serial, as IssuerAndSerialNumber orders them; full keeps each
  // element's tag and length.
  w.AddRaw(issuer.full);
  w.AddRaw(serial.full);
  return der::Encode(der::kSequence, w.bytes());
}

StatusOr<SignerCertificates> SignerCertificatesOf(std::vector<Bytes> chain) {
  if (chain.empty()) return Error("no signer certificate");
  StatusOr<Bytes> issuer_and_serial = IssuerAndSerial(chain.front());
  if (!issuer_and_serial.ok()) return issuer_and_serial.status();
  return SignerCertificates{std::move(chain), std::move(*issuer_and_serial)};
}

StatusOr<SignerCertificates> LoadChain(const std::string& path) {
  StatusOr<Bytes> text = ReadFileBounded(
      path, 1 << 20, {.too_large = path + ": larger than 1 MiB"});
  if (!text.ok()) return text.status();
  UniquePtr<BIO> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  std::vector<Bytes> chain;
  while (true) {
    UniquePtr<X509> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // The end of the text reads as an error too, and only it ends the
      // chain: a block that is there but broken must not shorten it.
      const unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(e) == ERR_LIB_PEM &&
          ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        break;
      }
      // For example, a broken second block leaves chain.size() at 1, so the error names
      // certificate 2.
      return Error(path + ": certificate " + std::to_string(chain.size() + 1) +
                   " does not decode");
    }
    unsigned char* der = nullptr;
    int len = i2d_X509(cert.get(), &der);
    if (len <= 0) return Error(path + ": a certificate does not encode");
    chain.emplace_back(der, der + len);
    OPENSSL_free(der);
  }
  if (chain.empty()) return Error(path + ": no PEM certificate");
  StatusOr<SignerCertificates> certs = SignerCertificatesOf(std::move(chain));
  if (!certs.ok()) return Error(path + ": " + certs.status().message());
  return certs;
}

StatusOr<UniquePtr<EVP_PKEY>> SignerPublicKey(const SignerCertificates& certs) {
  // certs.chain must not be empty, as it never is in a value that SignerCertificatesOf returns.
  const unsigned char* p = certs.chain.front().data();
  UniquePtr<X509> cert(
      d2i_X509(nullptr, &p, static_cast<long>(certs.chain.front().size())));
  EVP_PKEY* key = cert ? X509_get_pubkey(cert.get()) : nullptr;
  ERR_clear_error();
  if (key == nullptr) return Error("the signer certificate has no usable key");
  return UniquePtr<EVP_PKEY>(key);
}

}  // namespace tolvex::isoverify
