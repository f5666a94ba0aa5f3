#ifndef TOLVEX_SHA256_HASHER_H_
#define TOLVEX_SHA256_HASHER_H_

#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/status.h"

namespace tolvex::sha256 {

inline constexpr size_t kDigestSize = 32;
using Digest = std::array<uint8_t, kDigestSize>;

// A streaming SHA-256 state on OpenSSL's EVP interface (which uses the CPU's
// SHA instructions where present). Owns its context; not shared between
// threads.
class Hasher {
 public:
  Hasher();
  // False when the state could not be set up; every later call then fails.
  bool ok() const { return ctx_ != nullptr; }
  // Feeds data; false on failure.
  bool Update(const uint8_t* data, size_t n);
  bool Update(ByteView data) { return Update(data.data(), data.size()); }
  // Ends the state and writes the digest to out; false on failure.
  bool Final(Digest& out);

 private:
  UniquePtr<EVP_MD_CTX> ctx_;
};

// The SHA-256 of n bytes at data into out in one step; false on failure.
bool DigestOf(const uint8_t* data, size_t n, Digest& out);

}  // namespace tolvex::sha256

#endif  // TOLVEX_SHA256_HASHER_H_
