#ifndef TOLVEX_FLAGS_FLAG_VALUES_H_
#define TOLVEX_FLAGS_FLAG_VALUES_H_

#include <cstdint>
#include <string_view>

#include "base/status.h"

namespace tolvex::flags {

// Reads a signed 64-bit integer with automatic base: an optional sign, then
// decimal digits, 0x/0X hexadecimal, 0o/0O or a leading 0 octal, or 0b/0B
// binary; underscores only between digits or after a base prefix. Fails
// with "parse error" or "value out of range".
StatusOr<int64_t> ParseInt64(std::string_view text);

// Reads a truth value: 1 t T TRUE true True, or 0 f F FALSE false False.
// Fails with "parse error".
StatusOr<bool> ParseBool(std::string_view text);

}  // namespace tolvex::flags

#endif  // TOLVEX_FLAGS_FLAG_VALUES_H_
