/*
 * Verifies SM2 signatures over a hash the caller supplies and computes the SM2 identity value Z,
 * on whichever named EC curve the key carries. Both public routines first turn the EVP_PKEY into a
 * group and public point through GetEcPublicKey, using one BN_CTX per call. Verification
 * range-checks r and s, forms [s]G + [t]P and compares (e + x1) mod n with r. The Z routine writes
 * the curve coefficients, generator and public point at field width after ENTL and the identity,
 * then hashes the result with Sm3.
 */
#include "base/sm2.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <climits>
#include <optional>

#include "base/ossl.h"
#include "base/sm3.h"

namespace tolvex {
namespace {

// The group and public point of an EC key, whether OpenSSL types it "EC" or
// "SM2" (it gives keys on the SM2 curve the latter).
struct EcPublicKey {
  UniquePtr<EC_GROUP> group;
  UniquePtr<EC_POINT> point;
};

// Returns nullopt for a null key, a key of another type, a group name that neither lookup maps to
// a curve, a public key longer than the buffer, or an encoding that is not a finite point of that
// group. The group is rebuilt from its name, so only named curves get through.
std::optional<EcPublicKey> GetEcPublicKey(const EVP_PKEY* key, BN_CTX* ctx) {
  if (key == nullptr ||
      (!EVP_PKEY_is_a(key, "EC") && !EVP_PKEY_is_a(key, "SM2"))) {
    return std::nullopt;
  }
  char name[80];
  size_t name_len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name,
                                     sizeof(name), &name_len) != 1) {
    return std::nullopt;
  }
  int nid = OBJ_sn2nid(name);
  // A name in the NIST form is tried second, when the short-name lookup finds nothing.
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  if (nid == NID_undef) return std::nullopt;

  EcPublicKey out;
  out.group.reset(EC_GROUP_new_by_curve_name(nid));
  if (!out.group) return std::nullopt;
  // The largest uncompressed point (P-521) takes 133 octets.
  unsigned char pub[160];
  size_t pub_len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub,
                                      sizeof(pub), &pub_len) != 1) {
    return std::nullopt;
  }
  out.point.reset(EC_POINT_new(out.group.get()));
  // The point at infinity has no affine coordinates, so refusing it here lets both callers read x
  // and y without a further check.
  if (!out.point ||
      EC_POINT_oct2point(out.group.get(), out.point.get(), pub, pub_len, ctx) !=
          1 ||
      EC_POINT_is_at_infinity(out.group.get(), out.point.get())) {
    return std::nullopt;
  }
  return out;
}

// True exactly for 1 <= v <= n-1; the sign is tested on its own because BN_cmp compares signed
// values, and a negative v would otherwise pass.
bool InRange(const BIGNUM* v, const BIGNUM* n) {
  return !BN_is_negative(v) && !BN_is_zero(v) && BN_cmp(v, n) < 0;
}

// Writes v as exactly len big-endian octets, zero-filled on the left; v must fit in len octets,
// which holds for values reduced modulo p.
void AppendPadded(Bytes* out, const BIGNUM* v, int len) {
  size_t at = out->size();
  out->resize(at + len);
  BN_bn2binpad(v, out->data() + at, len);
}

}  // namespace

bool sm2VerifyDigest(const EVP_PKEY* key, ByteView e, const BIGNUM* r,
                     const BIGNUM* s) {
  if (r == nullptr || s == nullptr) return false;
  UniquePtr<BN_CTX> ctx(BN_CTX_new());
  if (!ctx) return false;
  std::optional<EcPublicKey> pk = GetEcPublicKey(key, ctx.get());
  if (!pk) return false;
  const EC_GROUP* group = pk->group.get();
  const BIGNUM* n = EC_GROUP_get0_order(group);
  // Checked before any point arithmetic: 0, n and r + n reduce to residues the equation could
  // accept, so they must be stopped here.
  if (!InRange(r, n) || !InRange(s, n)) return false;

  UniquePtr<BIGNUM> t(BN_new());
  // t is zero when s = n - r; the public key's term [t]P would then drop out, so that case is
  // refused.
  if (!t || BN_mod_add(t.get(), r, s, n, ctx.get()) != 1 || BN_is_zero(t.get()))
    return false;

  UniquePtr<EC_POINT> q(EC_POINT_new(group));
  UniquePtr<BIGNUM> x1(BN_new());
  // One EC_POINT_mul gives s times the generator plus t times P; a result at infinity has no x1
  // and fails.
  if (!q || !x1 ||
      EC_POINT_mul(group, q.get(), s, pk->point.get(), t.get(), ctx.get()) !=
          1 ||
      EC_POINT_is_at_infinity(group, q.get()) ||
      EC_POINT_get_affine_coordinates(group, q.get(), x1.get(), nullptr,
                                      ctx.get()) != 1) {
    return false;
  }

  // e is taken as a big-endian integer of any length and is not reduced first; BN_mod_add reduces
  // e + x1 into [0, n-1].
  UniquePtr<BIGNUM> ev(
      BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  UniquePtr<BIGNUM> big_r(BN_new());
  if (!ev || !big_r ||
      BN_mod_add(big_r.get(), ev.get(), x1.get(), n, ctx.get()) != 1) {
    return false;
  }
  // Both sides now lie in [0, n-1], so plain equality decides whether the residues match.
  return BN_cmp(big_r.get(), r) == 0;
}

// The length check keeps the int cast below from wrapping. An empty view gives 0, which the
// verifier's range check refuses.
UniquePtr<BIGNUM> BigIntBin2bn(ByteView octets) {
  if (octets.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return UniquePtr<BIGNUM>(
      BN_bin2bn(octets.data(), static_cast<int>(octets.size()), nullptr));
}

// A null from either conversion reaches the BIGNUM overload, which returns false on it.
bool sm2VerifyDigest(const EVP_PKEY* key, ByteView e, ByteView r, ByteView s) {
  UniquePtr<BIGNUM> rb = BigIntBin2bn(r);
  UniquePtr<BIGNUM> sb = BigIntBin2bn(s);
  return sm2VerifyDigest(key, e, rb.get(), sb.get());
}

StatusOr<Bytes> Sm2IdentityDigest(const EVP_PKEY* key, std::string_view id) {
  // ENTL holds the identity's length in bits in two octets.
  if (id.size() > 0xFFFF / 8) return Error("sm2: identity too long");
  UniquePtr<BN_CTX> ctx(BN_CTX_new());
  if (!ctx) return Error("sm2: out of memory");
  std::optional<EcPublicKey> pk = GetEcPublicKey(key, ctx.get());
  if (!pk) return Error("sm2: not an elliptic-curve public key");
  const EC_GROUP* group = pk->group.get();

  UniquePtr<BIGNUM> p(BN_new()), a(BN_new()), b(BN_new());
  UniquePtr<BIGNUM> xg(BN_new()), yg(BN_new()), xa(BN_new()), ya(BN_new());
  if (!p || !a || !b || !xg || !yg || !xa || !ya ||
      EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator(group),
                                      xg.get(), yg.get(), ctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(group, pk->point.get(), xa.get(),
                                      ya.get(), ctx.get()) != 1) {
    return Error("sm2: cannot read the curve");
  }
  // len is the byte length of p, for example 32 for a 256-bit field, giving 2 + |ID| + 192 octets
  // of input.
  const int len = BN_num_bytes(p.get());
  const size_t bits = id.size() * 8;
  Bytes in;
  in.reserve(2 + id.size() + 6 * len);
  // ENTL is big-endian: an 18-byte identity is 144 bits, written as octets 0x00 0x90.
  in.push_back(static_cast<uint8_t>(bits >> 8));
  in.push_back(static_cast<uint8_t>(bits));
  in.insert(in.end(), id.begin(), id.end());
  // The order a, b, xG, yG, xA, yA is part of the definition of Z; any other order gives a
  // different digest.
  for (const BIGNUM* v :
       {a.get(), b.get(), xg.get(), yg.get(), xa.get(), ya.get()}) {
    AppendPadded(&in, v, len);
  }
  return Sm3(in);
}

}  // namespace tolvex
