#include "isoverify/signing_key.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <atomic>
#include <unordered_map>

#include "base/der.h"
#include "base/sm2.h"
#include "base/sm3.h"
#include "isoverify/oids.h"

namespace tolvex::isoverify {
namespace {

bool IsSm2(EVP_PKEY* key) { return EVP_PKEY_is_a(key, "SM2") == 1; }

UniquePtr<EVP_PKEY_CTX> NewSignContext(EVP_PKEY* key);
StatusOr<Bytes> SignWithContext(EVP_PKEY_CTX* ctx, bool sm2,
                                ByteView signed_octets);

Bytes Sha256Of(ByteView data) {
  Bytes h(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), h.data());
  return h;
}

class PkeyKey : public SigningKey {
 public:
  PkeyKey(UniquePtr<EVP_PKEY> key, std::string source)
      : key_(std::move(key)), source_(std::move(source)) {}

  StatusOr<Bytes> Sign(ByteView signed_octets) override {
    StatusOr<Bytes> s =
        SignWithContext(ThreadContext(), is_sm2(), signed_octets);
    if (!s.ok()) return Error(source_ + ": " + s.status().message());
    return s;
  }
  bool is_sm2() const override { return IsSm2(key_.get()); }
  std::string Describe() const override {
    if (is_sm2()) return "SM2 key from " + source_;
    return "RSA " + std::to_string(EVP_PKEY_get_bits(key_.get())) +
           " key from " + source_;
  }

 private:
  // The signing context of this thread: a copy of the key and a context
  // made once. An RSA key shared by threads blinds under a lock (OpenSSL
  // keeps a key's blinding for the thread that made it), and a context made
  // per signature fetches its algorithms each time. Contexts of keys that
  // are gone stay until a thread holds 64.
  EVP_PKEY_CTX* ThreadContext() {
    struct Copy {
      UniquePtr<EVP_PKEY> key;
      UniquePtr<EVP_PKEY_CTX> ctx;
    };
    thread_local std::unordered_map<uint64_t, Copy> copies;
    auto it = copies.find(id_);
    if (it != copies.end()) return it->second.ctx.get();
    Copy c;
    c.key.reset(EVP_PKEY_dup(key_.get()));
    if (c.key) c.ctx = NewSignContext(c.key.get());
    if (!c.ctx) {
      ERR_clear_error();
      return nullptr;
    }
    if (copies.size() >= 64) copies.clear();
    return copies.emplace(id_, std::move(c)).first->second.ctx.get();
  }

  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next++;
  }

  UniquePtr<EVP_PKEY> key_;
  std::string source_;
  const uint64_t id_ = NextId();
};

}  // namespace

Bytes Sha256DigestInfo(ByteView sha256) {
  der::Writer algorithm;
  algorithm.AddOid(kOidSha256);
  algorithm.AddNull();
  der::Writer info;
  info.AddElement(der::kSequence, algorithm.bytes());
  info.AddOctetString(sha256);
  return der::Encode(der::kSequence, info.bytes());
}

namespace {

// A signing context for key: RSA PKCS #1 v1.5 with SHA-256, or SM2 over a
// given hash. Null when OpenSSL refuses.
UniquePtr<EVP_PKEY_CTX> NewSignContext(EVP_PKEY* key) {
  UniquePtr<EVP_PKEY_CTX> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) == 1;
  if (ok && !IsSm2(key)) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

// The signature over signed_octets with a context of NewSignContext.
StatusOr<Bytes> SignWithContext(EVP_PKEY_CTX* ctx, bool sm2,
                                ByteView signed_octets) {
  Bytes h = sm2 ? Sm3(signed_octets) : Sha256Of(signed_octets);
  size_t size = 0;
  bool ok = ctx != nullptr &&
            EVP_PKEY_sign(ctx, nullptr, &size, h.data(), h.size()) == 1;
  Bytes sig(size);
  ok = ok && EVP_PKEY_sign(ctx, sig.data(), &size, h.data(), h.size()) == 1;
  if (!ok) {
    ERR_clear_error();
    return Error("the key cannot sign");
  }
  sig.resize(size);
  if (!sm2) return sig;
  // OpenSSL gives SM2's (r, s) in DER; the signature file carries r || s.
  const unsigned char* p = sig.data();
  UniquePtr<ECDSA_SIG> rs(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
  Bytes out(64);
  if (rs == nullptr ||
      BN_bn2binpad(ECDSA_SIG_get0_r(rs.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(rs.get()), out.data() + 32, 32) != 32) {
    ERR_clear_error();
    return Error("the key gave a malformed SM2 signature");
  }
  return out;
}

}  // namespace

std::unique_ptr<SigningKey> KeyInMemory(UniquePtr<EVP_PKEY> key,
                                        std::string source) {
  return std::make_unique<PkeyKey>(std::move(key), std::move(source));
}

StatusOr<Bytes> SignWithPkey(EVP_PKEY* key, ByteView signed_octets) {
  UniquePtr<EVP_PKEY_CTX> ctx = NewSignContext(key);
  return SignWithContext(ctx.get(), IsSm2(key), signed_octets);
}

bool VerifyWithPkey(EVP_PKEY* public_key, ByteView signed_octets,
                    ByteView signature) {
  if (IsSm2(public_key) || EVP_PKEY_get_base_id(public_key) == EVP_PKEY_EC) {
    if (signature.size() != 64) return false;
    return sm2VerifyDigest(public_key, Sm3(signed_octets), signature.first(32),
                           signature.subspan(32));
  }
  Bytes h = Sha256Of(signed_octets);
  UniquePtr<EVP_PKEY_CTX> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, public_key, nullptr));
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(),
                            h.data(), h.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace tolvex::isoverify
