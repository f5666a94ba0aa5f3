#ifndef TOLVEX_SERVER_FILE_KEY_H_
#define TOLVEX_SERVER_FILE_KEY_H_

#include <memory>
#include <string>

#include "base/ossl.h"
#include "base/status.h"
#include "isoverify/signing_key.h"

namespace tolvex::server {

// Loads a PEM private key (PKCS #8 or traditional, unencrypted): RSA of 2048
// to 4096 bits, or SM2. The file must not be readable by others than its
// owner and group. Fails with "PATH: reason".
StatusOr<std::unique_ptr<isoverify::SigningKey>> LoadFileKey(
    const std::string& path);

// Reads a PEM private key (PKCS #8 or traditional, unencrypted) of any
// kind, from a file of at most 1 MiB that others than its owner and group
// may not access. Fails with "PATH: reason". Any thread.
StatusOr<UniquePtr<EVP_PKEY>> ReadPrivateKeyFile(const std::string& path);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_FILE_KEY_H_
