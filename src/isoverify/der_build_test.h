/*
 * Builds DER by hand for the tests: each helper concatenates its parts in order and wraps them in
 * one tag and length with der::Encode, so nested calls mirror the ASN.1 structure being built.
 */
#ifndef TOLVEX_ISOVERIFY_DER_BUILD_TEST_H_
#define TOLVEX_ISOVERIFY_DER_BUILD_TEST_H_

#include <cstdint>
#include <initializer_list>

#include "base/bytes.h"
#include "base/der.h"

// Small DER builders for the tests of this unit.
namespace tolvex::isoverify::testing {

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Tlv(der::Tag tag, std::initializer_list<Bytes> parts) {
  return der::Encode(tag, Cat(parts));
}
inline Bytes Seq(std::initializer_list<Bytes> parts) {
  return Tlv(der::kSequence, parts);
}
inline Bytes Set(std::initializer_list<Bytes> parts) {
  return Tlv(der::kSet, parts);
}
// The tag is always constructed; a primitive context tag needs Tlv with ContextTag(n, false).
inline Bytes Ctx(uint32_t n, std::initializer_list<Bytes> parts) {
  return Tlv(der::ContextTag(n, true), parts);
}
inline Bytes Int(int64_t v) {
  der::Writer w;
  w.AddInt64(v);
  // Goes through der::Writer, so the encoding is minimal: Int(1) gives 02 01 01.
  return w.Take();
}
inline Bytes Oid(ByteView content) { return der::Encode(der::kOid, content); }
inline Bytes Oct(const Bytes& content) {
  return der::Encode(der::kOctetString, content);
}

}  // namespace tolvex::isoverify::testing

#endif  // TOLVEX_ISOVERIFY_DER_BUILD_TEST_H_
