#ifndef TOLVEX_ISOVERIFY_ATTRIBUTES_H_
#define TOLVEX_ISOVERIFY_ATTRIBUTES_H_

#include <cstddef>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/der.h"
#include "base/status.h"

namespace tolvex::isoverify {

// A PKCS #7 attribute: SEQUENCE { Type OBJECT IDENTIFIER, Value any }. Type
// holds the identifier's content octets; Value is held raw (in the standard
// form a SET of values). Both view octets owned by someone else.
struct attribute {
  ByteView Type;
  der::Element Value;
};

// Decodes one attribute at the start of der; elements after Value inside the
// SEQUENCE are ignored. *rest gets the octets after the attribute. Fails on
// malformed DER or a wrong structure.
StatusOr<attribute> ParseAttribute(ByteView der, ByteView* rest);

// The members of a SET OF attribute, each checked to decode when the list is
// made and decoded again on each walk, so that a long list costs no memory.
// Views the input.
class AttributeList {
 public:
  class Iterator {
   public:
    using value_type = attribute;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    const attribute& operator*() const { return current_; }
    const attribute* operator->() const { return &current_; }
    Iterator& operator++() {
      ++element_;
      load();
      return *this;
    }
    bool operator==(const Iterator& other) const {
      return element_ == other.element_;
    }

   private:
    friend class AttributeList;
    explicit Iterator(der::ElementList::Iterator element) : element_(element) {
      load();
    }
    void load();
    der::ElementList::Iterator element_;
    attribute current_;
  };

  // A set of more attributes does not decode: genuine signer infos carry a
  // handful, and each walk of a set costs time.
  static constexpr size_t kMaxAttributes = 1024;

  // Checks that content is a run of at most kMaxAttributes attributes up to
  // its last octet; false (out unchanged) when one does not decode or there
  // are more.
  static bool Parse(ByteView content, AttributeList* out);

  size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }
  Iterator begin() const { return Iterator(elements_.begin()); }
  Iterator end() const { return Iterator(elements_.end()); }
  // The first attribute; the list must not be empty.
  attribute front() const { return *begin(); }

 private:
  der::ElementList elements_;
};

// A value of a signed attribute before encoding: an OBJECT IDENTIFIER (its
// content octets) or an OCTET STRING.
struct OidValue {
  Bytes content;
};
using AttributeValue = std::variant<OidValue, Bytes>;

// An encoded attribute with its encoding as sort key. Attribute views
// SortKey, so the record moves but does not copy.
struct sortableAttribute {
  Bytes SortKey;
  attribute Attribute;

  sortableAttribute() = default;
  sortableAttribute(sortableAttribute&&) = default;
  sortableAttribute& operator=(sortableAttribute&&) = default;
  sortableAttribute(const sortableAttribute&) = delete;
  sortableAttribute& operator=(const sortableAttribute&) = delete;
};

// A list of the attribute type and the DER of its one value, encoded as an
// attribute whose Value is a SET of that value.
sortableAttribute NewSortableAttribute(ByteView type, ByteView value_der);

// A list of attributes to be sorted by their encodings (the DER rule for
// SET OF). Owns the encodings that its attributes view.
class attributeSet {
 public:
  void Append(sortableAttribute a) { items_.push_back(std::move(a)); }
  size_t Len() const { return items_.size(); }
  // Octet-wise comparison of the sort keys; a proper prefix is smaller.
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);
  // Sorts ascending with Less.
  void Sort();
  // The members' attributes in list order; they view this set's octets and
  // live as long as it does.
  std::vector<attribute> Attributes() const;

 private:
  std::vector<sortableAttribute> items_;
};

// A list of attributes.
struct attrbts {
  std::vector<attribute> list;

  // The DER SET OF encoding of the list, in list order, tag 0x31 and length
  // included.
  Bytes marshalAttributes() const;
};

// Attributes to be signed: parallel lists of types and values in the order
// of addition.
struct attributes {
  std::vector<Bytes> types;
  std::vector<AttributeValue> values;

  void Add(ByteView type, AttributeValue value);
  // Each pair encoded as an attribute, sorted ascending by the encodings.
  attributeSet Marshal() const;
};

// The signed attributes of a signer: the sorted set, its attributes, and the
// signed octets (their SET OF encoding). list views set.
struct SignedAttributes {
  attributeSet set;
  attrbts list;
  Bytes octets;
};

// The two signed attributes for message digest md: contentType naming
// content_type and messageDigest md, sorted, and their SET OF encoding.
SignedAttributes BuildSignedAttributes(ByteView content_type, ByteView md);

}  // namespace tolvex::isoverify

#endif  // TOLVEX_ISOVERIFY_ATTRIBUTES_H_
