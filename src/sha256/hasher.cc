/*
 * Wraps OpenSSL's EVP digest interface for SHA-256: a streaming Hasher whose context is dropped on
 * a setup failure or after Final, and a one-step DigestOf. Both use one algorithm object, fetched
 * once per process.
 */
#include "sha256/hasher.h"

#include "sha256/sha256.h"

namespace tolvex::sha256 {
namespace {

// Fetched once: an implicit fetch on every initialisation (EVP_sha256) costs
// a provider look-up per chunk.
const EVP_MD* Sha256Md() {
  static const UniquePtr<EVP_MD> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  // A failed fetch falls back to the built-in EVP_sha256 object.
  return md ? md.get() : EVP_sha256();
}

}  // namespace

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && EVP_DigestInit_ex(ctx_.get(), Sha256Md(), nullptr) != 1) {
    ctx_.reset();
  }
}

bool Hasher::Update(const uint8_t* data, size_t n) {
  return ctx_ && EVP_DigestUpdate(ctx_.get(), data, n) == 1;
}

bool Hasher::Final(Digest& out) {
  unsigned int len = 0;
  bool done = ctx_ && EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) == 1 &&
              len == kDigestSize;
  // Dropping the context makes every later Update or Final return false.
  ctx_.reset();
  return done;
}

bool DigestOf(const uint8_t* data, size_t n, Digest& out) {
  unsigned int len = 0;
  return EVP_Digest(data, n, out.data(), &len, Sha256Md(), nullptr) == 1 &&
         len == kDigestSize;
}

StatusOr<Bytes> Sha256(ByteView data) {
  Digest digest;
  if (!DigestOf(data.data(), data.size(), digest)) {
    return Error("failed to sha256 file");
  }
  return Bytes(digest.begin(), digest.end());
}

}  // namespace tolvex::sha256
