#ifndef TOLVEX_BASE_SM3_H_
#define TOLVEX_BASE_SM3_H_

#include "base/bytes.h"

namespace tolvex {

// The 32-byte SM3 digest (GB/T 32905) of data.
Bytes Sm3(ByteView data);

}  // namespace tolvex

#endif  // TOLVEX_BASE_SM3_H_
