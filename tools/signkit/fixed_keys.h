#ifndef TOLVEX_TOOLS_SIGNKIT_FIXED_KEYS_H_
#define TOLVEX_TOOLS_SIGNKIT_FIXED_KEYS_H_

namespace tolvex::signkit {

// PKCS #8 PEM texts of fixed RSA-2048 test keys, for the first slots of the
// key pool. Test material only: never trust them.
inline constexpr int kFixedRsaKeyCount = 4;
extern const char* const kFixedRsaKeys[kFixedRsaKeyCount];

}  // namespace tolvex::signkit

#endif  // TOLVEX_TOOLS_SIGNKIT_FIXED_KEYS_H_
