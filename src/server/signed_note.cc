/*
 * Writes and checks Ed25519 signed notes, and formats and parses transparency-log checkpoints.
 * NoteSigner keeps its name, private key and 32-byte raw public key. NoteKeyHash ties the name and
 * public key into the 4-byte hash that prefixes each signature and appears in the verifier key.
 * Sign appends one signature line after a blank line. ParseVerifierKey rebuilds a NoteVerifier
 * from VerifierKey's text, and OpenNote scans the signature lines for one matching that name and
 * hash that also verifies.
 */
#include "server/signed_note.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <charconv>

#include "base/base64.h"
#include "server/file_key.h"

namespace tolvex::server {
namespace {

constexpr std::string_view kDash = "\xe2\x80\x94 ";  // U+2014 and a space
// The algorithm byte placed before the public key, both in the key hash input and in the verifier
// key.
constexpr uint8_t kEd25519 = 0x01;

// Refuses empty names and any byte at or below 0x20, 0x7f or '+', because '+' separates verifier
// key fields and a space ends the name in a signature line; bytes 0x80 and above pass.
bool ValidKeyName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f || c == '+') return false;
  }
  return true;
}

// Lower-case hex, zero-padded to 8 digits: 0xabcd gives "0000abcd".
std::string HashHex8(uint32_t h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, h >>= 4) out[i] = kDigits[h & 0xf];
  return out;
}

}  // namespace

uint32_t NoteKeyHash(std::string_view name, ByteView public_key) {
  std::string buf(name);
  buf.push_back('\n');
  buf.push_back(static_cast<char>(kEd25519));
  buf.append(reinterpret_cast<const char*>(public_key.data()),
             public_key.size());
  uint8_t h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(buf.data()), buf.size(), h);
  // Big-endian: hash bytes 12 34 56 78 give 0x12345678.
  return uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 |
         h[3];
}

StatusOr<NoteSigner> NoteSigner::Make(std::string name,
                                      UniquePtr<EVP_PKEY> key) {
  if (!ValidKeyName(name)) {
    return Error("audit key: " + name + " is not a valid key name");
  }
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return Error("audit key: not an Ed25519 key");
  }
  Bytes pub(32);
  size_t len = pub.size();
  // The extracted raw key must be exactly 32 bytes.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 ||
      len != pub.size()) {
    ERR_clear_error();
    return Error("audit key: not an Ed25519 key");
  }
  return NoteSigner(std::move(name), std::move(key), std::move(pub));
}

StatusOr<NoteSigner> NoteSigner::Load(std::string name,
                                      const std::string& path) {
  StatusOr<UniquePtr<EVP_PKEY>> key = ReadPrivateKeyFile(path);
  if (!key.ok()) return key.status();
  return Make(std::move(name), std::move(*key));
}

std::string NoteSigner::VerifierKey() const {
  // 33 bytes, all filled with 0x01; indexes 1 to 32 are then overwritten by the key, leaving the
  // algorithm byte first.
  Bytes alg_key(1 + public_.size(), kEd25519);
  std::copy(public_.begin(), public_.end(), alg_key.begin() + 1);
  return name_ + "+" + HashHex8(NoteKeyHash(name_, public_)) + "+" +
         Base64Encode(alg_key);
}

StatusOr<std::string> NoteSigner::Sign(std::string_view text) const {
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  uint8_t sig[64];
  size_t sig_len = sizeof sig;
  // Ed25519 takes no separate digest, so init gets null and the text is signed in one
  // EVP_DigestSign call; the signature must be 64 bytes.
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) !=
          1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len,
                     reinterpret_cast<const uint8_t*>(text.data()),
                     text.size()) != 1 ||
      sig_len != sizeof sig) {
    ERR_clear_error();
    return Error("audit key: signing failed");
  }
  uint32_t hash = NoteKeyHash(name_, public_);
  // 68 bytes in all: the 4-byte big-endian key hash, then the 64-byte signature.
  Bytes blob{static_cast<uint8_t>(hash >> 24), static_cast<uint8_t>(hash >> 16),
             static_cast<uint8_t>(hash >> 8), static_cast<uint8_t>(hash)};
  blob.insert(blob.end(), sig, sig + sig_len);
  // text must already end in '\n', so this '\n' forms the blank line before the signature line.
  return std::string(text) + "\n" + std::string(kDash) + name_ + " " +
         Base64Encode(blob) + "\n";
}

StatusOr<NoteVerifier> ParseVerifierKey(std::string_view text) {
  // Drops trailing CR and LF, so a key read as a file line still parses.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  size_t a = text.find('+');
  // Only the first two '+' split the fields, so the base64 key part may itself contain '+'.
  size_t b = a == std::string_view::npos ? a : text.find('+', a + 1);
  if (b == std::string_view::npos) {
    return Error("not a verifier key: NAME+HASH+KEY expected");
  }
  NoteVerifier v;
  v.name = std::string(text.substr(0, a));
  std::string_view hex = text.substr(a + 1, b - a - 1);
  if (!ValidKeyName(v.name)) return Error("not a verifier key: bad name");
  auto [end, ec] =
      std::from_chars(hex.data(), hex.data() + hex.size(), v.hash, 16);
  // Exactly 8 characters, all consumed; for an unsigned value, from_chars takes no sign or prefix.
  if (hex.size() != 8 || ec != std::errc() || end != hex.data() + hex.size()) {
    return Error("not a verifier key: the hash is not 8 hex digits");
  }
  StatusOr<Bytes> key = Base64Decode(text.substr(b + 1));
  if (!key.ok() || key->size() != 33 || (*key)[0] != kEd25519) {
    return Error("not a verifier key: not an Ed25519 key");
  }
  v.public_key.assign(key->begin() + 1, key->end());
  // Recomputing the hash refuses a verifier key whose name, hash or key was altered.
  if (NoteKeyHash(v.name, v.public_key) != v.hash) {
    return Error("not a verifier key: the hash does not match the key");
  }
  return v;
}

StatusOr<std::string> OpenNote(std::string_view note,
                               const NoteVerifier& verifier) {
  // The last blank line splits the text from the signatures, and the text keeps its final '\n' as
  // signed. Because the note ends in '\n', every signature line has a line break.
  size_t split = note.rfind("\n\n");
  if (split == std::string_view::npos || note.back() != '\n') {
    return Error("malformed note");
  }
  std::string_view text = note.substr(0, split + 1);
  std::string_view sigs = note.substr(split + 2);
  bool named = false;
  while (!sigs.empty()) {
    size_t eol = sigs.find('\n');
    std::string_view line = sigs.substr(0, eol);
    sigs.remove_prefix(eol + 1);
    // Every line must be well formed, including lines for other keys.
    if (!line.starts_with(kDash)) return Error("malformed note");
    line.remove_prefix(kDash.size());
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return Error("malformed note");
    // Lines for other names or key hashes are skipped, so other keys may cosign the note.
    if (line.substr(0, sp) != verifier.name) continue;
    StatusOr<Bytes> blob = Base64Decode(line.substr(sp + 1));
    if (!blob.ok() || blob->size() < 4) return Error("malformed note");
    uint32_t hash = uint32_t{(*blob)[0]} << 24 | uint32_t{(*blob)[1]} << 16 |
                    uint32_t{(*blob)[2]} << 8 | (*blob)[3];
    if (hash != verifier.hash) continue;
    // Records that a line matched by name and hash, so a later failure reads "bad signature"
    // rather than "no signature".
    named = true;
    UniquePtr<EVP_PKEY> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, verifier.public_key.data(),
        verifier.public_key.size()));
    UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    // The blob must be exactly 68 bytes. A matching line that fails lets the loop try the next
    // line.
    bool good = key && ctx && blob->size() == 4 + 64 &&
                EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr,
                                     key.get()) == 1 &&
                EVP_DigestVerify(ctx.get(), blob->data() + 4, 64,
                                 reinterpret_cast<const uint8_t*>(text.data()),
                                 text.size()) == 1;
    ERR_clear_error();
    if (good) return std::string(text);
  }
  return Error((named ? "bad signature by " : "no signature by ") +
               verifier.name);
}

std::string CheckpointText(const Checkpoint& c) {
  // Three lines, each ending in '\n': for origin "o" and size 42, "o\n42\n" followed by the base64
  // root line.
  return c.origin + "\n" + std::to_string(c.size) + "\n" +
         Base64Encode(ByteView(c.root.data(), c.root.size())) + "\n";
}

StatusOr<Checkpoint> ParseCheckpoint(std::string_view text) {
  Status bad = Error("malformed checkpoint");
  std::string_view lines[3];
  // Each of the three head lines needs its '\n'; lines after the third are ignored.
  for (std::string_view& l : lines) {
    size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return bad;
    l = text.substr(0, eol);
    text.remove_prefix(eol + 1);
  }
  Checkpoint c;
  c.origin = std::string(lines[0]);
  if (c.origin.empty()) return bad;
  auto [end, ec] = std::from_chars(
      lines[1].data(), lines[1].data() + lines[1].size(), c.size, 10);
  // Only canonical decimal is accepted: no empty field, sign, trailing bytes or leading zero, so
  // "01" and "+1" fail but "0" passes.
  if (lines[1].empty() || ec != std::errc() ||
      end != lines[1].data() + lines[1].size() ||
      (lines[1].size() > 1 && lines[1][0] == '0')) {
    return bad;
  }
  StatusOr<Bytes> root = Base64Decode(lines[2]);
  // The decoded root must be exactly merkle::Hash's size.
  if (!root.ok() || root->size() != c.root.size()) return bad;
  std::copy(root->begin(), root->end(), c.root.begin());
  return c;
}

StatusOr<UniquePtr<EVP_PKEY>> NewEd25519Key() {
  UniquePtr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) {
    ERR_clear_error();
    return Error("audit key: key generation failed");
  }
  return key;
}

StatusOr<std::string> PrivateKeyPem(EVP_PKEY* key) {
  UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0,
                                       nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Error("audit key: cannot write the key");
  }
  char* data = nullptr;
  // data points into the BIO's memory, so it is copied into the string before bio is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace tolvex::server
