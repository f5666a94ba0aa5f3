/*
 * Reads a private key from a PEM file after checking its permissions and size. LoadFileKey then
 * admits only SM2 keys or RSA keys of 2048 to 4096 bits and wraps them with
 * isoverify::KeyInMemory, keeping the path.
 */
#include "server/file_key.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "base/file.h"

namespace tolvex::server {

StatusOr<UniquePtr<EVP_PKEY>> ReadPrivateKeyFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  // Any permission bit for others refuses the file; group bits are not checked.
  if ((st.st_mode & S_IRWXO) != 0) {
    return Error(path +
                 ": a private key must not be accessible to others "
                 "(chmod o-rwx)");
  }
  StatusOr<Bytes> text = ReadFileBounded(
      path, 1 << 20, {.too_large = path + ": larger than 1 MiB"});
  if (!text.ok()) return text.status();
  UniquePtr<BIO> bio(
      BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  UniquePtr<EVP_PKEY> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // Cleared on success and on failure, so a failed parse leaves nothing in the error queue.
  ERR_clear_error();
  if (!key) return Error(path + ": no unencrypted PEM private key");
  return key;
}

StatusOr<std::unique_ptr<isoverify::SigningKey>> LoadFileKey(
    const std::string& path) {
  StatusOr<UniquePtr<EVP_PKEY>> read = ReadPrivateKeyFile(path);
  if (!read.ok()) return read.status();
  UniquePtr<EVP_PKEY> key = std::move(*read);
  // SM2 keys are accepted with no size check; anything else must be RSA.
  if (EVP_PKEY_is_a(key.get(), "SM2") != 1) {
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
      return Error(path + ": the key must be RSA (2048 to 4096 bits) or SM2");
    }
    int bits = EVP_PKEY_get_bits(key.get());
    if (bits < 2048 || bits > 4096) {
      return Error(path + ": an RSA key of " + std::to_string(bits) +
                   " bits; 2048 to 4096 are allowed");
    }
  }
  return isoverify::KeyInMemory(std::move(key), path);
}

}  // namespace tolvex::server
