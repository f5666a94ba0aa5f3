/*
 * Tests the SM2 verifier and the identity digest against OpenSSL's signers and against a local
 * implementation of the signing equation. OpensslSignDigest has OpenSSL sign a raw 32-byte hash,
 * TestSignDigest applies the equation directly so keys on other curves can be used, and
 * OpensslSignMessage lets OpenSSL put Z in front of the message and hash it. Each helper hands r
 * and s over as big-endian octets for the byte overload. Order and BigAdd build boundary values
 * from the curve order for the rejection cases, and PooledKey(KeyType::kSm2, 1) serves as the
 * other key.
 */
#include "base/sm2.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rand.h>

#include "base/der.h"
#include "base/ossl.h"
#include "base/sm3.h"
#include "testkit/test_pki.h"

namespace tolvex {
namespace {

using testkit::KeyType;
using testkit::PooledKey;

// r and s as unsigned big-endian octets; leading zero octets would not change the value BN_bin2bn
// reads.
struct Signature {
  Bytes r, s;
};

// 32 octets, the SM3 output length, so e is sized like a real hash; each call gives a new value.
Bytes RandomDigest() {
  Bytes e(32);
  EXPECT_EQ(RAND_bytes(e.data(), 32), 1);
  return e;
}

// OpenSSL's SM2 signer applied to e as the message hash itself.
Signature OpensslSignDigest(EVP_PKEY* key, ByteView e) {
  UniquePtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  // EVP_PKEY_get_size bounds the DER signature, so the buffer is sized to that first and cut to
  // the written length afterwards.
  Bytes der(EVP_PKEY_get_size(key));
  size_t len = der.size();
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), der.data(), &len, e.data(), e.size()), 1);
  der.resize(len);
  der::Reader top(der), seq;
  ByteView r, s;
  EXPECT_TRUE(top.ReadContents(der::kSequence, &seq) &&
              seq.ReadIntegerBytes(&r) && seq.ReadIntegerBytes(&s));
  return {Bytes(r.begin(), r.end()), Bytes(s.begin(), s.end())};
}

// The SM2 signing equation of GB/T 32918.2 on any curve, for keys OpenSSL
// only signs with ECDSA: r = (e + x1) mod n with (x1, y1) = [k]G,
// s = (1 + d)^-1 (k - r d) mod n.
Signature TestSignDigest(EVP_PKEY* key, ByteView e) {
  char name[80];
  size_t name_len = 0;
  EXPECT_EQ(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME,
                                           name, sizeof(name), &name_len),
            1);
  UniquePtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(OBJ_sn2nid(name)));
  BIGNUM* d_raw = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d_raw), 1);
  UniquePtr<BIGNUM> d(d_raw);
  UniquePtr<BN_CTX> ctx(BN_CTX_new());
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  UniquePtr<BIGNUM> k(BN_new()), x1(BN_new()), r(BN_new()), s(BN_new()),
      tmp(BN_new()), inv(BN_new());
  UniquePtr<BIGNUM> ev(
      BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  UniquePtr<EC_POINT> p(EC_POINT_new(group.get()));
  // k is drawn from [0, n-1] on each call, so two signatures of the same e differ.
  EXPECT_EQ(BN_rand_range(k.get(), n), 1);
  EXPECT_EQ(
      EC_POINT_mul(group.get(), p.get(), k.get(), nullptr, nullptr, ctx.get()),
      1);
  EC_POINT_get_affine_coordinates(group.get(), p.get(), x1.get(), nullptr,
                                  ctx.get());
  BN_mod_add(r.get(), ev.get(), x1.get(), n, ctx.get());
  // s is built in steps: tmp = r·d, s = k - tmp, inv = (1 + d)^-1 and finally s = s·inv, all mod
  // n.
  BN_mod_mul(tmp.get(), r.get(), d.get(), n, ctx.get());
  BN_mod_sub(s.get(), k.get(), tmp.get(), n, ctx.get());
  BN_copy(tmp.get(), d.get());
  BN_add_word(tmp.get(), 1);
  BN_mod_inverse(inv.get(), tmp.get(), n, ctx.get());
  BN_mod_mul(s.get(), s.get(), inv.get(), n, ctx.get());
  // BN_num_bytes drops leading zeros, so r or s can be shorter than the field; the verifier reads
  // them as integers, so that makes no difference.
  Signature sig{Bytes(BN_num_bytes(r.get())), Bytes(BN_num_bytes(s.get()))};
  BN_bn2bin(r.get(), sig.r.data());
  BN_bn2bin(s.get(), sig.s.data());
  return sig;
}

// The curve order n as minimal big-endian octets, used to build the out-of-range values.
Bytes Order(EVP_PKEY* key) {
  char name[80];
  size_t name_len = 0;
  EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name,
                                 sizeof(name), &name_len);
  UniquePtr<EC_GROUP> group(EC_GROUP_new_by_curve_name(OBJ_sn2nid(name)));
  const BIGNUM* n = EC_GROUP_get0_order(group.get());
  Bytes out(BN_num_bytes(n));
  BN_bn2bin(n, out.data());
  return out;
}

// Big-endian a + b (sign +1) or a - b (sign -1, a >= b).
Bytes BigAdd(const Bytes& a, const Bytes& b, int sign) {
  // With sign -1 the callers pass a = n and b = r, and r < n, so the difference stays positive.
  UniquePtr<BIGNUM> x(BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr));
  UniquePtr<BIGNUM> y(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  if (sign > 0) {
    BN_add(x.get(), x.get(), y.get());
  } else {
    BN_sub(x.get(), x.get(), y.get());
  }
  Bytes out(BN_num_bytes(x.get()));
  BN_bn2bin(x.get(), out.data());
  return out;
}

// Eight random digests, each signed by OpenSSL and checked through the octet overload.
TEST(Sm2VerifyDigestTest, AcceptsOpensslSignaturesOverTheDigestItself) {
  UniquePtr<EVP_PKEY> key = PooledKey(KeyType::kSm2);
  for (int i = 0; i < 8; ++i) {
    Bytes e = RandomDigest();
    Signature sig = OpensslSignDigest(key.get(), e);
    EXPECT_TRUE(sm2VerifyDigest(key.get(), e, sig.r, sig.s));
  }
}

TEST(Sm2VerifyDigestTest, RefusesTamperedAndOutOfRangeValues) {
  UniquePtr<EVP_PKEY> key = PooledKey(KeyType::kSm2);
  UniquePtr<EVP_PKEY> other = PooledKey(KeyType::kSm2, 1);
  Bytes e = RandomDigest();
  Signature sig = OpensslSignDigest(key.get(), e);
  ASSERT_TRUE(sm2VerifyDigest(key.get(), e, sig.r, sig.s));
  Bytes n = Order(key.get());
  Bytes e2 = e;
  // Flipping the last bit changes e by exactly 1, enough to move (e + x1) mod n away from r.
  e2[31] ^= 1;
  // r + n has r's residue but is out of range; s = n - r makes t zero.
  Bytes r_plus_n = BigAdd(sig.r, n, +1);
  Bytes n_minus_r = BigAdd(n, sig.r, -1);

  // Every case must be false: r + 1 is refused by the equation, or, when r is n - 1, by the range
  // check; empty r and s convert to 0; s = n - r lies in range but makes t zero.
  struct Case {
    const char* why;
    EVP_PKEY* key;
    Bytes e, r, s;
  } cases[] = {
      {"e changed", key.get(), e2, sig.r, sig.s},
      {"r changed", key.get(), e, BigAdd(sig.r, {1}, +1), sig.s},
      {"s changed", key.get(), e, sig.r, BigAdd(sig.s, {1}, +1)},
      {"r and s swapped", key.get(), e, sig.s, sig.r},
      {"another key", other.get(), e, sig.r, sig.s},
      {"r = 0", key.get(), e, Bytes{0}, sig.s},
      {"s = 0", key.get(), e, sig.r, Bytes{0}},
      {"r = n", key.get(), e, n, sig.s},
      {"s = n", key.get(), e, sig.r, n},
      {"r + n", key.get(), e, r_plus_n, sig.s},
      {"r + s = n", key.get(), e, sig.r, n_minus_r},
      {"empty r and s", key.get(), e, Bytes{}, Bytes{}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(sm2VerifyDigest(c.key, c.e, c.r, c.s)) << c.why;
  }
}

// The verifier uses the curve the key names, so a signature built on P-256 checks against the
// P-256 key, and flipping the top bit of e breaks it.
TEST(Sm2VerifyDigestTest, RunsOnTheCurveOfTheKey) {
  UniquePtr<EVP_PKEY> p256 = PooledKey(KeyType::kP256);
  UniquePtr<EVP_PKEY> sm2 = PooledKey(KeyType::kSm2);
  Bytes e = RandomDigest();
  Signature sig = TestSignDigest(p256.get(), e);
  EXPECT_TRUE(sm2VerifyDigest(p256.get(), e, sig.r, sig.s));
  Bytes e2 = e;
  e2[0] ^= 0x80;
  EXPECT_FALSE(sm2VerifyDigest(p256.get(), e2, sig.r, sig.s));
  // The test signer agrees with OpenSSL's on the SM2 curve.
  Signature on_sm2 = TestSignDigest(sm2.get(), e);
  EXPECT_TRUE(sm2VerifyDigest(sm2.get(), e, on_sm2.r, on_sm2.s));
}

// The RSA key and the null key both fail in the public-key lookup; the null s takes the first
// early return before any key is read.
TEST(Sm2VerifyDigestTest, NoEcKeyOrMissingValuesIsFalse) {
  UniquePtr<EVP_PKEY> rsa = PooledKey(KeyType::kRsa2048);
  UniquePtr<EVP_PKEY> sm2 = PooledKey(KeyType::kSm2);
  Bytes e = RandomDigest();
  Signature sig = OpensslSignDigest(sm2.get(), e);
  EXPECT_FALSE(sm2VerifyDigest(rsa.get(), e, sig.r, sig.s));
  EXPECT_FALSE(sm2VerifyDigest(nullptr, e, sig.r, sig.s));
  UniquePtr<BIGNUM> r(BN_bin2bn(sig.r.data(), sig.r.size(), nullptr));
  EXPECT_FALSE(sm2VerifyDigest(sm2.get(), e, r.get(), nullptr));
}

// OpenSSL's message signer puts Z of the given identity in front; our Z must
// be the same for its signatures to verify.
Signature OpensslSignMessage(EVP_PKEY* key, std::string_view id, ByteView msg) {
  // With SM3 on an SM2 key, OpenSSL hashes Z of the identity set through EVP_PKEY_CTX_set1_id
  // followed by the message, then signs that hash.
  UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), &pctx, EVP_sm3(), nullptr, key), 1);
  EXPECT_GT(EVP_PKEY_CTX_set1_id(pctx, id.data(), static_cast<int>(id.size())),
            0);
  // As in OpensslSignDigest, the buffer is sized by EVP_PKEY_get_size and trimmed to the DER
  // length.
  Bytes der(EVP_PKEY_get_size(key));
  size_t len = der.size();
  EXPECT_EQ(EVP_DigestSign(ctx.get(), der.data(), &len, msg.data(), msg.size()),
            1);
  der.resize(len);
  der::Reader top(der), seq;
  ByteView r, s;
  EXPECT_TRUE(top.ReadContents(der::kSequence, &seq) &&
              seq.ReadIntegerBytes(&r) && seq.ReadIntegerBytes(&s));
  return {Bytes(r.begin(), r.end()), Bytes(s.begin(), s.end())};
}

// OpenSSL's hash is rebuilt as Sm3(Z || msg) from this code's Z, so the signature verifies only
// when both sides computed the same Z.
TEST(Sm2IdentityDigestTest, MatchesOpensslMessageSignatures) {
  UniquePtr<EVP_PKEY> key = PooledKey(KeyType::kSm2);
  Bytes msg = ToBytes("the to-be-signed octets");
  for (std::string_view id :
       {kSm2DefaultId, std::string_view("ALICE123@YAHOO.COM")}) {
    Signature sig = OpensslSignMessage(key.get(), id, msg);
    StatusOr<Bytes> z = Sm2IdentityDigest(key.get(), id);
    ASSERT_TRUE(z.ok()) << z.status().message();
    // Z is one SM3 digest, so it is 32 octets.
    ASSERT_EQ(z->size(), 32u);
    Bytes zm = *z;
    zm.insert(zm.end(), msg.begin(), msg.end());
    EXPECT_TRUE(sm2VerifyDigest(key.get(), Sm3(zm), sig.r, sig.s)) << id;

    // A Z for a different identity gives a different e, so the same signature must fail.
    StatusOr<Bytes> other_z = Sm2IdentityDigest(key.get(), "someone else");
    ASSERT_TRUE(other_z.ok());
    Bytes wrong = *other_z;
    wrong.insert(wrong.end(), msg.begin(), msg.end());
    EXPECT_FALSE(sm2VerifyDigest(key.get(), Sm3(wrong), sig.r, sig.s)) << id;
  }
}

// 8191 is the longest identity: 8191 × 8 = 65528 bits fits in ENTL's two octets, while 8192 × 8 =
// 65536 does not.
TEST(Sm2IdentityDigestTest, RefusesNonEcKeysAndOverlongIdentities) {
  UniquePtr<EVP_PKEY> rsa = PooledKey(KeyType::kRsa2048);
  UniquePtr<EVP_PKEY> sm2 = PooledKey(KeyType::kSm2);
  EXPECT_FALSE(Sm2IdentityDigest(rsa.get()).ok());
  EXPECT_TRUE(Sm2IdentityDigest(sm2.get(), std::string(8191, 'a')).ok());
  EXPECT_FALSE(Sm2IdentityDigest(sm2.get(), std::string(8192, 'a')).ok());
  // Keys on other curves have their own Z.
  UniquePtr<EVP_PKEY> p256 = PooledKey(KeyType::kP256);
  StatusOr<Bytes> z = Sm2IdentityDigest(p256.get());
  ASSERT_TRUE(z.ok());
  // The default identity on the P-256 key feeds that curve's a, b, G and public point, so its Z
  // must differ from the SM2 key's.
  EXPECT_NE(*z, *Sm2IdentityDigest(sm2.get()));
}

}  // namespace
}  // namespace tolvex
