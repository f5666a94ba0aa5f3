#include "base/sm3.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/ossl.h"

namespace tolvex {

Bytes Sm3(ByteView data) {
  static const UniquePtr<EVP_MD> md(EVP_MD_fetch(nullptr, "SM3", nullptr));
  Bytes out(32);
  unsigned int len = 0;
  // SM3 is part of OpenSSL's default provider; without it the tool cannot
  // speak to the service or check SM2 signatures at all.
  if (md == nullptr ||
      EVP_Digest(data.data(), data.size(), out.data(), &len, md.get(),
                 nullptr) != 1 ||
      len != 32) {
    std::abort();
  }
  return out;
}

}  // namespace tolvex
