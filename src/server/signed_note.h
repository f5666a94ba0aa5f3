#ifndef TOLVEX_SERVER_SIGNED_NOTE_H_
#define TOLVEX_SERVER_SIGNED_NOTE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/ossl.h"
#include "base/status.h"
#include "server/merkle.h"

// Signed notes with Ed25519 keys and the checkpoints of a transparency log
// in that form (the C2SP signed-note and checkpoint formats): the text,
// a blank line, then lines "— NAME base64(key hash || signature)".
namespace tolvex::server {

// An Ed25519 key that signs notes under a name. Owns its OpenSSL key; the
// signing is safe from any thread.
class NoteSigner {
 public:
  // Fails with "audit key: NAME is not a valid key name" (empty, or with
  // a space, "+" or a control character) or "audit key: not an Ed25519
  // key".
  static StatusOr<NoteSigner> Make(std::string name, UniquePtr<EVP_PKEY> key);
  // Reads the unencrypted PEM private key at path (not accessible to
  // others). Fails with "PATH: reason" or as Make does.
  static StatusOr<NoteSigner> Load(std::string name, const std::string& path);

  const std::string& name() const { return name_; }
  // The verifier key "NAME+HASH+base64(0x01 || public key)".
  std::string VerifierKey() const;
  // The note of text (which ends in a line break) with this key's
  // signature line. Fails with "audit key: signing failed".
  StatusOr<std::string> Sign(std::string_view text) const;

 private:
  NoteSigner(std::string name, UniquePtr<EVP_PKEY> key, Bytes pub)
      : name_(std::move(name)), key_(std::move(key)), public_(std::move(pub)) {}
  std::string name_;
  UniquePtr<EVP_PKEY> key_;
  Bytes public_;
};

// A verifier key of a signed note, parsed.
struct NoteVerifier {
  std::string name;
  uint32_t hash = 0;
  Bytes public_key;  // 32 bytes of Ed25519
};

// The key hash of the signed-note format: the first 4 bytes (big-endian)
// of SHA-256(name || 0x0A || 0x01 || public key).
uint32_t NoteKeyHash(std::string_view name, ByteView public_key);

// Parses "NAME+HASH+base64(0x01 || key)". Fails with "not a verifier key:
// reason".
StatusOr<NoteVerifier> ParseVerifierKey(std::string_view text);

// The text of note after checking that one of its signature lines is a
// good signature by verifier. Fails with "malformed note", "no signature
// by NAME" or "bad signature by NAME".
StatusOr<std::string> OpenNote(std::string_view note,
                               const NoteVerifier& verifier);

// The body of a checkpoint: origin line, tree size, base64 tree head.
struct Checkpoint {
  std::string origin;
  uint64_t size = 0;
  merkle::Hash root{};
};

std::string CheckpointText(const Checkpoint& c);
// Parses a checkpoint's text (extension lines after the head are allowed).
// Fails with "malformed checkpoint".
StatusOr<Checkpoint> ParseCheckpoint(std::string_view text);

// Makes a new Ed25519 key. Fails with "audit key: key generation failed".
StatusOr<UniquePtr<EVP_PKEY>> NewEd25519Key();
// The key as an unencrypted PKCS #8 PEM text. Fails with "audit key:
// cannot write the key".
StatusOr<std::string> PrivateKeyPem(EVP_PKEY* key);

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_SIGNED_NOTE_H_
