/*
 * Checks the object identifiers against their dotted forms, and the exact DER of the sign
 * description and of its content info. Also checks the exact 77 octets of the signed attributes,
 * with contentType first whatever the order of addition, and the ordering rules of attributeSet.
 */
#include "isoverify/attributes.h"

#include <gtest/gtest.h>

#include "isoverify/content.h"
#include "isoverify/oids.h"

namespace tolvex::isoverify {
namespace {

Bytes Digest32() {
  // Distinct octets A0 to BF, so a misplaced octet shows.
  Bytes d(32);
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0xA0 + i);
  return d;
}

Bytes Concat(Bytes a, ByteView b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(OidsTest, MatchTheirDottedForms) {
  EXPECT_EQ(Bytes(oidSignedData.begin(), oidSignedData.end()),
            der::OidFromText("1.2.840.113549.1.7.2"));
  EXPECT_EQ(Bytes(oidContentType.begin(), oidContentType.end()),
            der::OidFromText("1.2.840.113549.1.9.3"));
  EXPECT_EQ(Bytes(oidMessageDigest.begin(), oidMessageDigest.end()),
            der::OidFromText("1.2.840.113549.1.9.4"));
  EXPECT_EQ(Bytes(oidSignContent.begin(), oidSignContent.end()),
            der::OidFromText("1.2.156.115230.10.9.1"));
  EXPECT_EQ(Bytes(oidChunkSigner.begin(), oidChunkSigner.end()),
            der::OidFromText("1.2.156.115230.10.1.3.1"));
  EXPECT_EQ(Bytes(oidSkippedNested.begin(), oidSkippedNested.end()),
            der::OidFromText("1.2.156.115230.10.1.2.9"));
}

TEST(SignedContentTest, ElfSignDescriptionEncodings) {
  Bytes d = Digest32();
  Bytes full = marshalElfSignDescription(d);
  ASSERT_EQ(full.size(), 39u);
  // A SEQUENCE of 37 octets: INTEGER 1 in 3 octets, then an OCTET STRING header of 2 octets, then
  // the 32 digest octets. With its own 2-octet header that makes 39.
  EXPECT_EQ(full, Concat({0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20}, d));
  // An empty digest keeps the INTEGER and leaves an OCTET STRING of length 0.
  EXPECT_EQ(marshalElfSignDescription({}),
            (Bytes{0x30, 0x05, 0x02, 0x01, 0x01, 0x04, 0x00}));
}

TEST(SignedContentTest, ContentInfoWrapsTheDescriptionUnderConstructedZero) {
  Bytes ed = marshalElfSignDescription(Digest32());
  contentInfo ci = setContentInfo(ed);
  EXPECT_EQ(ci.ContentType,
            Bytes(oidSignContent.begin(), oidSignContent.end()));
  EXPECT_EQ(ci.Content, ed);
  // The outer SEQUENCE holds 52 octets: the 11-octet OID, the [0] constructed header A0 27, and
  // the 39-octet description.
  Bytes expected = {0x30, 0x34, 0x06, 0x09, 0x2A, 0x81, 0x1C, 0x87,
                    0x84, 0x1E, 0x0A, 0x09, 0x01, 0xA0, 0x27};
  EXPECT_EQ(ci.Marshal(), Concat(expected, ed));

  ByteView rest;
  StatusOr<contentInfo> back = ParseContentInfo(ci.Marshal(), &rest);
  ASSERT_TRUE(back.ok());
  // The parse consumes the whole encoding.
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(back->Content, ed);
}

TEST(SignedAttributesTest, AreTheSeventySevenOctetsWithContentTypeFirst) {
  Bytes md = Digest32();
  // A SET of 75 octets. It holds the contentType attribute of 0x18 + 2 = 26 octets, then the
  // messageDigest one of 0x2F + 2 = 49 octets. The last header in that one, 04 20, precedes the 32
  // digest octets.
  const Bytes head = {0x31, 0x4B, 0x30, 0x18, 0x06, 0x09, 0x2A, 0x86, 0x48,
                      0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03, 0x31, 0x0B, 0x06,
                      0x09, 0x2A, 0x81, 0x1C, 0x87, 0x84, 0x1E, 0x0A, 0x09,
                      0x01, 0x30, 0x2F, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                      0xF7, 0x0D, 0x01, 0x09, 0x04, 0x31, 0x22, 0x04, 0x20};
  SignedAttributes attrs =
      setContentInfo(marshalElfSignDescription({})).addAttribute(md);
  ASSERT_EQ(attrs.octets.size(), 77u);
  EXPECT_EQ(attrs.octets, Concat(head, md));
  ASSERT_EQ(attrs.list.list.size(), 2u);
  EXPECT_TRUE(Equal(attrs.list.list[0].Type, oidContentType));
  EXPECT_TRUE(Equal(attrs.list.list[1].Type, oidMessageDigest));
  // The value is held as its SET.
  EXPECT_EQ(attrs.list.list[1].Value.tag, der::kSet);
}

TEST(SignedAttributesTest, SortKeepsTheDerOrderWhateverTheOrderOfAddition) {
  // Added messageDigest first: the set still comes out contentType first,
  // since its encoding is the shorter one and compares smaller.
  attributes attrs;
  attrs.Add(oidMessageDigest, Digest32());
  attrs.Add(oidContentType,
            OidValue{Bytes(oidSignContent.begin(), oidSignContent.end())});
  attributeSet set = attrs.Marshal();
  attrbts list{set.Attributes()};
  EXPECT_EQ(list.marshalAttributes(),
            setContentInfo({}).addAttribute(Digest32()).octets);
}

TEST(AttributeSetTest, LessComparesOctetWiseWithPrefixesFirst) {
  attributeSet set;
  // The three values differ only in their last octet or in their length.
  set.Append(NewSortableAttribute(oidContentType, Bytes{0x04, 0x01, 0x02}));
  set.Append(NewSortableAttribute(oidContentType, Bytes{0x04, 0x01, 0x01}));
  set.Append(NewSortableAttribute(oidContentType, Bytes{0x04, 0x00}));
  ASSERT_EQ(set.Len(), 3u);
  // The keys first differ at the last value octet, where 01 < 02.
  EXPECT_TRUE(set.Less(1, 0));
  EXPECT_FALSE(set.Less(0, 1));
  // Less is strict: a key is never less than itself.
  EXPECT_FALSE(set.Less(0, 0));
  set.Sort();
  std::vector<attribute> sorted = set.Attributes();
  ASSERT_EQ(sorted.size(), 3u);
  // SET {04 00} gives the smaller SEQUENCE length octet, so its key compares smaller at the second
  // octet.
  EXPECT_EQ(sorted[0].Value.content.size(), 2u);  // SET {04 00} sorts first
  EXPECT_EQ(sorted[1].Value.content[2], 0x01);
  EXPECT_EQ(sorted[2].Value.content[2], 0x02);
  // Swap moves whole records, each key together with the views into it.
  set.Swap(0, 2);
  EXPECT_EQ(set.Attributes()[0].Value.content[2], 0x02);

  // A proper prefix is smaller.
  attributeSet prefix;
  sortableAttribute longer, shorter;
  // Only SortKey is set, since Less reads nothing else.
  longer.SortKey = {0x30, 0x01, 0x00};
  shorter.SortKey = {0x30, 0x01};
  prefix.Append(std::move(longer));
  prefix.Append(std::move(shorter));
  // 30 01 is a proper prefix of 30 01 00.
  EXPECT_TRUE(prefix.Less(1, 0));
  EXPECT_FALSE(prefix.Less(0, 1));
}

}  // namespace
}  // namespace tolvex::isoverify
