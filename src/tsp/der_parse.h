#ifndef TOLVEX_TSP_DER_PARSE_H_
#define TOLVEX_TSP_DER_PARSE_H_

#include <climits>

#include "base/bytes.h"
#include "base/ossl.h"

namespace tolvex::tsp {

// The object that an OpenSSL d2i function (d2i_X509, d2i_PKCS7, ...) reads
// from der, or null unless it reads all of der and nothing beyond.
template <typename T, typename D2i>
UniquePtr<T> ParseWhole(ByteView der, D2i d2i) {
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  UniquePtr<T> object(d2i(nullptr, &p, static_cast<long>(der.size())));
  if (object && p != der.data() + der.size()) object.reset();
  return object;
}

}  // namespace tolvex::tsp

#endif  // TOLVEX_TSP_DER_PARSE_H_
