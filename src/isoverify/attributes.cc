/*
 * Decodes PKCS #7 attributes with the der reader and builds a signer's signed attributes with the
 * der writer. AttributeList checks every member once in Parse, then decodes each one again as an
 * iterator reaches it. For signing, attributes collects type/value pairs. Marshal encodes each
 * pair through NewSortableAttribute into an attributeSet and sorts it by encoding. Attributes
 * hands out views into that set, and attrbts::marshalAttributes writes those views out as one SET,
 * so the set must outlive the list.
 */
#include "isoverify/attributes.h"

#include <algorithm>
#include <utility>

#include "isoverify/oids.h"

namespace tolvex::isoverify {

StatusOr<attribute> ParseAttribute(ByteView der, ByteView* rest) {
  der::Reader in(der);
  der::Reader seq;
  attribute out;
  // Only the type and the element right after it are read; ReadAny keeps that value's full
  // encoding.
  if (!in.ReadContents(der::kSequence, &seq) || !seq.ReadOid(&out.Type) ||
      !seq.ReadAny(&out.Value)) {
    return Error("malformed attribute");
  }
  *rest = in.rest();
  return out;
}

void AttributeList::Iterator::load() {
  // Past the end there is no element to decode, so current_ keeps what it held.
  if (element_ == der::ElementList::Iterator()) return;
  // Every member decoded when the list was made.
  ByteView rest;
  current_ = *ParseAttribute(element_->full, &rest);
}

bool AttributeList::Parse(ByteView content, AttributeList* out) {
  der::ElementList elements;
  if (!der::ElementList::Parse(content, &elements) ||
      elements.size() > kMaxAttributes) {
    return false;
  }
  for (const der::Element& e : elements) {
    ByteView rest;
    if (!ParseAttribute(e.full, &rest).ok()) return false;
  }
  // out is written only after every member decoded, so on failure it stays unchanged.
  out->elements_ = elements;
  return true;
}

sortableAttribute NewSortableAttribute(ByteView type, ByteView value_der) {
  der::Writer body;
  body.AddOid(type);
  body.AddElement(der::kSet, value_der);
  sortableAttribute out;
  // The key is the whole attribute encoding, tag and length included, so Less orders by the
  // complete DER.
  out.SortKey = der::Encode(der::kSequence, body.bytes());
  // The encoding was just made, so it parses; the views point into SortKey.
  ByteView rest;
  out.Attribute = *ParseAttribute(out.SortKey, &rest);
  return out;
}

bool attributeSet::Less(size_t i, size_t j) const {
  const Bytes& a = items_[i].SortKey;
  const Bytes& b = items_[j].SortKey;
  // For example, contentType encodes as 30 18 ... and messageDigest as 30 2F ..., so contentType
  // sorts first at the second octet.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

void attributeSet::Swap(size_t i, size_t j) { std::swap(items_[i], items_[j]); }

void attributeSet::Sort() {
  // Insertion sort through Less and Swap: the sets here hold two members.
  for (size_t i = 1; i < Len(); ++i) {
    for (size_t j = i; j > 0 && Less(j, j - 1); --j) Swap(j, j - 1);
  }
}

std::vector<attribute> attributeSet::Attributes() const {
  std::vector<attribute> out;
  out.reserve(items_.size());
  for (const sortableAttribute& a : items_) out.push_back(a.Attribute);
  return out;
}

Bytes attrbts::marshalAttributes() const {
  der::Writer body;
  for (const attribute& a : list) {
    der::Writer one;
    one.AddOid(a.Type);
    // Value.full is written as it stands, tag and length included. No sorting happens here, so the
    // order comes from list.
    one.AddRaw(a.Value.full);
    body.AddElement(der::kSequence, one.bytes());
  }
  return der::Encode(der::kSet, body.bytes());
}

void attributes::Add(ByteView type, AttributeValue value) {
  types.emplace_back(type.begin(), type.end());
  values.push_back(std::move(value));
}

attributeSet attributes::Marshal() const {
  attributeSet set;
  for (size_t i = 0; i < types.size(); ++i) {
    der::Writer value;
    // An OidValue becomes an OBJECT IDENTIFIER; a Bytes value becomes an OCTET STRING.
    if (const OidValue* oid = std::get_if<OidValue>(&values[i])) {
      value.AddOid(oid->content);
    } else {
      value.AddOctetString(std::get<Bytes>(values[i]));
    }
    set.Append(NewSortableAttribute(types[i], value.bytes()));
  }
  set.Sort();
  return set;
}

SignedAttributes BuildSignedAttributes(ByteView content_type, ByteView md) {
  attributes attrs;
  attrs.Add(oidContentType,
            OidValue{Bytes(content_type.begin(), content_type.end())});
  attrs.Add(oidMessageDigest, Bytes(md.begin(), md.end()));
  SignedAttributes out;
  out.set = attrs.Marshal();
  // list views the octets owned by set, so both are kept together in out.
  out.list.list = out.set.Attributes();
  out.octets = out.list.marshalAttributes();
  return out;
}

}  // namespace tolvex::isoverify
