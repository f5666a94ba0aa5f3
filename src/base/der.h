#ifndef TOLVEX_BASE_DER_H_
#define TOLVEX_BASE_DER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tolvex::der {

// A tag packs the identifier octet's class and constructed bits into the top
// byte and the tag number into the low 29 bits: the universal SEQUENCE is
// kSequence, the context-specific constructed [0] is
// kContext | kConstructed.
using Tag = uint32_t;
inline constexpr Tag kConstructed = 0x20u << 24;
inline constexpr Tag kUniversal = 0x00u << 24;
inline constexpr Tag kApplication = 0x40u << 24;
inline constexpr Tag kContext = 0x80u << 24;
inline constexpr Tag kPrivate = 0xC0u << 24;
inline constexpr Tag kClassMask = 0xC0u << 24;
inline constexpr Tag kNumberMask = 0x1FFFFFFFu;

inline constexpr Tag kBoolean = 1;
inline constexpr Tag kInteger = 2;
inline constexpr Tag kBitString = 3;
inline constexpr Tag kOctetString = 4;
inline constexpr Tag kNull = 5;
inline constexpr Tag kOid = 6;
inline constexpr Tag kUtf8String = 12;
inline constexpr Tag kPrintableString = 19;
inline constexpr Tag kUtcTime = 23;
inline constexpr Tag kGeneralizedTime = 24;
inline constexpr Tag kSequence = 16 | kConstructed;
inline constexpr Tag kSet = 17 | kConstructed;

// Context-specific tag [n], primitive or constructed.
constexpr Tag ContextTag(uint32_t n, bool constructed) {
  return kContext | (constructed ? kConstructed : 0) | n;
}

// One element as it stands in the input: its tag, its content octets and its
// complete encoding (identifier, length and content). Both views borrow the
// reader's input.
struct Element {
  Tag tag = 0;
  ByteView content;
  ByteView full;

  Tag tag_class() const { return tag & kClassMask; }
  bool constructed() const { return (tag & kConstructed) != 0; }
  uint32_t number() const { return tag & kNumberMask; }
};

// A non-owning reader of DER elements over a byte span. Every read checks
// strict DER (definite, minimally encoded lengths; minimal high tag numbers;
// no truncation). A failed read returns false and does not advance.
class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  size_t size() const { return data_.size(); }
  // What has not been read yet.
  ByteView rest() const { return data_; }

  // Reads the next element, whatever its tag.
  bool ReadAny(Element* out);
  // Reads the next element if it has this tag.
  bool ReadElement(Tag tag, Element* out);
  // Reads the next element if it has this tag and gives a reader over its
  // content octets.
  bool ReadContents(Tag tag, Reader* contents);
  // True when the next element parses and has this tag. Never advances.
  bool PeekTag(Tag tag) const;
  // Reads an element with this tag if the next one has it; *present tells
  // whether it did. Fails only on malformed input.
  bool ReadOptional(Tag tag, Element* out, bool* present);

  // INTEGER that fits a signed 64-bit value; minimal encoding demanded.
  bool ReadInt64(int64_t* out);
  // INTEGER of any size; gives its content octets (two's complement,
  // minimal encoding demanded).
  bool ReadIntegerBytes(ByteView* out);
  // OBJECT IDENTIFIER; gives its content octets (well-formed subidentifiers
  // demanded).
  bool ReadOid(ByteView* out);

 private:
  ByteView data_;
};

// The elements of a run of DER elements (such as the content of a SET OF),
// checked once to parse up to the run's end and read again on each walk, so
// that a list of any length costs no memory. Views the input.
class ElementList {
 public:
  class Iterator {
   public:
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    const Element& operator*() const { return current_; }
    const Element* operator->() const { return &current_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const {
      return at_end_ == other.at_end_ &&
             (at_end_ || current_.full.data() == other.current_.full.data());
    }

   private:
    friend class ElementList;
    explicit Iterator(ByteView run);
    ByteView rest_;
    Element current_;
    bool at_end_ = true;
  };

  ElementList() = default;

  // Checks that run is a sequence of well-formed elements up to its last
  // octet and counts them; false (out unchanged) when one does not parse.
  static bool Parse(ByteView run, ElementList* out);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The run itself.
  ByteView data() const { return run_; }
  Iterator begin() const { return Iterator(run_); }
  Iterator end() const { return Iterator(); }
  // The first element; the list must not be empty.
  Element front() const { return *begin(); }

 private:
  ByteView run_;
  size_t count_ = 0;
};

// True when content is a minimally encoded, non-empty INTEGER content.
bool IsValidInteger(ByteView content);
// True when content is a well-formed OBJECT IDENTIFIER content.
bool IsValidOid(ByteView content);

// The content octets of a dotted OID such as "1.2.840.113549.1.7.2"; empty
// when the text is no valid OID.
Bytes OidFromText(std::string_view dotted);
// The dotted text of OID content octets; empty when malformed.
std::string OidToText(ByteView content);

// Appends DER elements to an owned buffer.
class Writer {
 public:
  // An element with this tag and content.
  void AddElement(Tag tag, ByteView content);
  // Octets that already are complete encodings.
  void AddRaw(ByteView der);
  void AddInt64(int64_t value);
  // INTEGER from an unsigned big-endian magnitude.
  void AddUnsigned(ByteView magnitude);
  void AddOctetString(ByteView value) { AddElement(kOctetString, value); }
  void AddOid(ByteView content) { AddElement(kOid, content); }
  void AddNull() { AddElement(kNull, {}); }

  const Bytes& bytes() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

// The complete encoding of an element with this tag and content.
Bytes Encode(Tag tag, ByteView content);

}  // namespace tolvex::der

#endif  // TOLVEX_BASE_DER_H_
