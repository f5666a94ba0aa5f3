/*
 * Tests a sign, open and parse round trip of a checkpoint note. It also tests how OpenNote,
 * ParseVerifierKey, ParseCheckpoint and NoteSigner::Make refuse altered or malformed input.
 */
#include "server/signed_note.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace tolvex::server {
namespace {

// Uses EXPECT, not ASSERT, because the helper returns a value.
NoteSigner NewSigner(const std::string& name) {
  StatusOr<UniquePtr<EVP_PKEY>> key = NewEd25519Key();
  EXPECT_TRUE(key.ok());
  StatusOr<NoteSigner> s = NoteSigner::Make(name, std::move(*key));
  EXPECT_TRUE(s.ok()) << s.status().message();
  return std::move(*s);
}

TEST(SignedNoteTest, CheckpointSignedAndOpened) {
  NoteSigner signer = NewSigner("audit.example/node-a");
  Checkpoint c{"audit.example/node-a", 42, {}};
  // Sets one root byte, so the round trip compares a non-zero hash.
  c.root[0] = 7;
  std::string text = CheckpointText(c);
  StatusOr<std::string> note = signer.Sign(text);
  ASSERT_TRUE(note.ok());
  // The note is the text, a blank line, then the signature line that begins with the dash and the
  // signer's name.
  EXPECT_TRUE(note->starts_with(text + "\n\xe2\x80\x94 audit.example/node-a "));
  StatusOr<NoteVerifier> v = ParseVerifierKey(signer.VerifierKey());
  ASSERT_TRUE(v.ok()) << v.status().message();
  StatusOr<std::string> opened = OpenNote(*note, *v);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  EXPECT_EQ(*opened, text);
  StatusOr<Checkpoint> back = ParseCheckpoint(*opened);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->origin, c.origin);
  EXPECT_EQ(back->size, 42u);
  EXPECT_EQ(back->root, c.root);
}

TEST(SignedNoteTest, RefusesWhatTheKeyDidNotSign) {
  NoteSigner signer = NewSigner("node-a");
  NoteVerifier v = *ParseVerifierKey(signer.VerifierKey());
  // Same name with a fresh key gives a different hash, so OpenNote skips the line and reports no
  // signature.
  NoteVerifier other = *ParseVerifierKey(NewSigner("node-a").VerifierKey());
  std::string note = *signer.Sign("node-a\n1\nAAAA\n");
  std::string edited = note;
  // Turns the size line from 1 to 2 after signing and leaves the signature line intact.
  edited[edited.find("\n1\n") + 1] = '2';
  // Cuts at the blank line, so the note holds no "\n\n" at all.
  std::string cut = note.substr(0, note.find("\n\n") + 1);
  struct Case {
    const char* reason;
    std::string note;
    const NoteVerifier* key;
    std::string error;
  } cases[] = {
      {"text changed after signing", edited, &v, "bad signature by node-a"},
      {"another key of the same name", note, &other, "no signature by node-a"},
      {"no signature lines", cut, &v, "malformed note"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    StatusOr<std::string> r = OpenNote(c.note, *c.key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
}

TEST(SignedNoteTest, RefusesMalformedKeysAndCheckpoints) {
  std::string good = NewSigner("n").VerifierKey();
  std::string wrong_hash = good;
  // Index 2 is the first hash digit after "n+"; replacing it with a different digit breaks the
  // match with the key.
  wrong_hash[2] = wrong_hash[2] == '0' ? '1' : '0';
  const char* bad_keys[][2] = {
      {"no separators", "node"},
      {"hash not 8 hex digits", "n+1234+AQ=="},
      {"hash does not match the key", wrong_hash.c_str()},
      {"not an Ed25519 key", "n+00000000+AgAA"},
  };
  for (const auto& k : bad_keys) {
    SCOPED_TRACE(k[0]);
    EXPECT_FALSE(ParseVerifierKey(k[1]).ok());
  }
  const char* bad_checkpoints[][2] = {
      {"no origin", "\n1\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"},
      {"size with a sign",
       "o\n+1\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"},
      {"size with a leading zero",
       "o\n01\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"},
      {"hash of 31 bytes",
       "o\n1\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==\n"},
      {"no line break after the hash",
       "o\n1\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
  };
  for (const auto& c : bad_checkpoints) {
    SCOPED_TRACE(c[0]);
    EXPECT_FALSE(ParseCheckpoint(c[1]).ok());
  }
  StatusOr<UniquePtr<EVP_PKEY>> key = NewEd25519Key();
  ASSERT_TRUE(key.ok());
  // The space in "a name" makes it an invalid key name.
  EXPECT_FALSE(NoteSigner::Make("a name", std::move(*key)).ok());
}

}  // namespace
}  // namespace tolvex::server
