/*
 * Tests the DER reader, ElementList, OID text conversion and the writer. The reader must refuse
 * each malformed or non-minimal encoding without advancing, and must read nested, optional and
 * high-number tags. ElementList must count and walk a run, and must leave its output untouched on
 * failure. The writer's output is checked octet by octet.
 */
#include "base/der.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolvex::der {
namespace {

struct BadInput {
  Bytes der;
  const char* reason;
};

TEST(DerReaderTest, RefusesMalformedElementsWithoutAdvancing) {
  const BadInput cases[] = {
      {{}, "empty input"},
      {{0x30}, "identifier without length"},
      {{0x30, 0x80, 0x00, 0x00}, "indefinite length"},
      {{0x04, 0x81, 0x05, 1, 2, 3, 4, 5}, "long form for a short length"},
      {{0x04, 0x82, 0x00, 0x81}, "length with a leading zero octet"},
      {{0x04, 0x85, 1, 0, 0, 0, 0}, "length of five octets"},
      {{0x04, 0x03, 1, 2}, "content shorter than its length"},
      {{0x04, 0x82, 0xFF, 0xFF, 0}, "length far beyond the data"},
      {{0x9F, 0x80, 0x01, 0x00}, "high tag number with a leading 0x80"},
      {{0x9F, 0x1E, 0x00}, "high tag form for a low tag number"},
      {{0x9F, 0x81}, "high tag number cut off"},
  };
  for (const auto& c : cases) {
    Reader r(c.der);
    Element e;
    EXPECT_FALSE(r.ReadAny(&e)) << c.reason;
    // An unchanged size shows that the failed read did not advance.
    EXPECT_EQ(r.size(), c.der.size()) << c.reason;
  }
}

// The bytes are a SEQUENCE of 6 octets holding INTEGER 1 and OCTET STRING AA, then an empty
// constructed [0] (A0 00), then a primitive context element with high tag number 31 and one
// content octet.
TEST(DerReaderTest, ReadsElementsAndTheirEncodings) {
  // clang-format off
  const Bytes der = {0x30, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 0xAA,
                     0xA0, 0x00, 0x9F, 0x1F, 0x01, 0x07};
  // clang-format on
  Reader r(der);
  Element seq;
  ASSERT_TRUE(r.ReadElement(kSequence, &seq));
  // Two header octets plus six content octets make 8.
  EXPECT_EQ(seq.full.size(), 8u);
  Reader body(seq.content);
  int64_t v = 0;
  ASSERT_TRUE(body.ReadInt64(&v));
  EXPECT_EQ(v, 1);
  Element os;
  EXPECT_FALSE(body.ReadElement(kInteger, &os));  // wrong tag: no advance
  ASSERT_TRUE(body.ReadElement(kOctetString, &os));
  EXPECT_EQ(os.content.size(), 1u);
  EXPECT_TRUE(body.empty());

  Element ctx;
  bool present = false;
  // The next element is [0], so [1] is absent and the reader stays in place for the following
  // call.
  ASSERT_TRUE(r.ReadOptional(ContextTag(1, true), &ctx, &present));
  EXPECT_FALSE(present);
  ASSERT_TRUE(r.ReadOptional(ContextTag(0, true), &ctx, &present));
  EXPECT_TRUE(present);
  EXPECT_TRUE(ctx.content.empty());
  Element high;
  ASSERT_TRUE(r.ReadAny(&high));
  // 0x9F is the context class, primitive, in the high form, and 0x1F gives number 31.
  EXPECT_EQ(high.tag, ContextTag(31, false));
  EXPECT_TRUE(r.empty());
}

// The last case is a minimal INTEGER, but its nine octets exceed the 64-bit limit of ReadInt64.
TEST(DerReaderTest, IntegersMustBeMinimal) {
  struct Case {
    Bytes der;
    bool ok;
    int64_t value;
  } cases[] = {
      {{0x02, 0x01, 0x00}, true, 0},
      {{0x02, 0x01, 0xFF}, true, -1},
      {{0x02, 0x02, 0x00, 0x80}, true, 128},
      {{0x02, 0x02, 0x00, 0x7F}, false, 0},
      {{0x02, 0x02, 0xFF, 0x80}, false, 0},
      {{0x02, 0x00}, false, 0},
      {{0x02, 0x09, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
  };
  for (const auto& c : cases) {
    Reader r(c.der);
    int64_t v = 0;
    EXPECT_EQ(r.ReadInt64(&v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(ElementListTest, CountsAndWalksTheElementsOfARun) {
  const Bytes run = {0x02, 0x01, 0x05, 0x30, 0x00, 0x04, 0x02, 0xAA, 0xBB};
  ElementList list;
  ASSERT_TRUE(ElementList::Parse(run, &list));
  EXPECT_EQ(list.size(), 3u);
  std::vector<Tag> tags;
  for (const Element& e : list) tags.push_back(e.tag);
  EXPECT_EQ(tags, (std::vector<Tag>{kInteger, kSequence, kOctetString}));
  EXPECT_EQ(list.front().content.size(), 1u);
  // A second walk gives the same.
  size_t again = 0;
  for (auto it = list.begin(); it != list.end(); ++it) ++again;
  EXPECT_EQ(again, 3u);

  ElementList empty;
  ASSERT_TRUE(ElementList::Parse({}, &empty));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.begin() == empty.end());

  // The three runs are a trailing identifier without a length, an indefinite length, and content
  // shorter than its length.
  for (const Bytes& bad : {Bytes{0x02, 0x01, 0x05, 0x30}, Bytes{0x04, 0x80},
                           Bytes{0x02, 0x02, 0x01}}) {
    ElementList out = list;
    EXPECT_FALSE(ElementList::Parse(bad, &out));
    EXPECT_EQ(out.size(), 3u);  // unchanged
  }
}

TEST(DerTest, OidTextRoundTrip) {
  Bytes oid = OidFromText("1.2.840.113549.1.7.2");
  // 840 becomes 86 48 and 113549 becomes 86 F7 0D, each in base 128 with continuation bits.
  EXPECT_EQ(oid, (Bytes{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}));
  EXPECT_EQ(OidToText(oid), "1.2.840.113549.1.7.2");
  EXPECT_EQ(OidToText(OidFromText("1.2.156.115230.10.9.1")),
            "1.2.156.115230.10.9.1");
  EXPECT_TRUE(OidFromText("1").empty());
  EXPECT_TRUE(OidFromText("1..2").empty());
  // The first ends inside a subidentifier, and the second starts one with 0x80.
  EXPECT_FALSE(IsValidOid(Bytes{0x2A, 0x86}));
  EXPECT_FALSE(IsValidOid(Bytes{0x80, 0x01}));
}

TEST(DerWriterTest, EncodesMinimally) {
  Writer w;
  w.AddInt64(1);
  w.AddInt64(-129);
  w.AddUnsigned(Bytes{0x00, 0x80});
  w.AddElement(kOctetString, Bytes(200, 0x11));
  const Bytes& out = w.bytes();
  // The expected octets are 1 as 02 01 01, -129 as 02 02 FF 7F, and magnitude 00 80 as 02 02 00
  // 80. The zero stays because 0x80 has its top bit set.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 11),
            (Bytes{0x02, 0x01, 0x01, 0x02, 0x02, 0xFF, 0x7F, 0x02, 0x02, 0x00,
                   0x80}));
  // 200 content octets need the long length form: 0x81 and then 200.
  EXPECT_EQ(Bytes(out.begin() + 11, out.begin() + 14),
            (Bytes{0x04, 0x81, 200}));
  // An empty constructed [0] encodes as A0 00.
  EXPECT_EQ(Encode(ContextTag(0, true), {}), (Bytes{0xA0, 0x00}));
}

}  // namespace
}  // namespace tolvex::der
