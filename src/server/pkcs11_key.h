#ifndef TOLVEX_SERVER_PKCS11_KEY_H_
#define TOLVEX_SERVER_PKCS11_KEY_H_

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/status.h"
#include "isoverify/signing_key.h"

// RSA keys on a PKCS #11 token, reached through the token's Cryptoki module
// loaded with dlopen. SM2 has no standard PKCS #11 mechanism; SM2 keys are
// read from files.
namespace tolvex::server {

enum class Pkcs11Mechanism {
  kRsaPkcs,        // CKM_RSA_PKCS over the DigestInfo of SHA-256
  kSha256RsaPkcs,  // CKM_SHA256_RSA_PKCS over the signed octets
};

struct Pkcs11KeySettings {
  std::string module;       // path of the Cryptoki module
  std::string token_label;  // CKA token label, without its padding
  std::string key_label;    // CKA_LABEL of the private key, or empty
  Bytes key_id;             // CKA_ID of the private key, or empty
  std::string pin;          // the user PIN
  Pkcs11Mechanism mechanism = Pkcs11Mechanism::kRsaPkcs;
  int sessions = 4;  // at most this many sessions at once
};

// Opens the token of settings, logs in and finds the key. The key keeps a pool
// of sessions and the key's object handle; a session or handle the token
// no longer knows (sessions closed, token reset or re-initialised) makes it
// find the token, log in and look the key up again, and as a last resort
// initialise the module anew, without a restart. Fails with a message that
// names the module, token and key, never the PIN.
StatusOr<std::unique_ptr<isoverify::SigningKey>> OpenPkcs11Key(
    const Pkcs11KeySettings& settings);

// The text of a Cryptoki return value, such as "CKR_PIN_INCORRECT".
std::string CkrName(unsigned long rv);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_PKCS11_KEY_H_
