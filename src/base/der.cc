/*
 * Reads and writes strict DER. ParseElement is the one decoder: each Reader method parses at its
 * current position, checks the tag and any content rules, and only then moves data_ forward, so a
 * failed read leaves the position unchanged. ElementList checks a run once and its iterator parses
 * again on each step. The writing helpers emit minimal tag and length forms, the same forms the
 * reader demands. OID content converts to and from dotted text.
 */
#include "base/der.h"

#include <charconv>

namespace tolvex::der {
namespace {

// Parses one element at the start of data. On success fills out and returns
// true; out->full.size() is the number of octets it takes.
bool ParseElement(ByteView data, Element* out) {
  size_t pos = 0;
  if (data.empty()) return false;
  uint8_t id = data[pos++];
  // The class and constructed bits, the identifier's top three bits, move to the tag's top byte.
  // For 0x30 that is 0x20 << 24 | 16, which is kSequence.
  Tag tag = (static_cast<Tag>(id & 0xE0u) << 24);
  uint32_t number = id & 0x1Fu;
  if (number == 0x1F) {
    // High tag number form: base-128, no leading 0x80, and only for numbers
    // that the low form cannot hold.
    number = 0;
    // A first octet of 0x80 would be a leading zero group.
    if (pos >= data.size() || data[pos] == 0x80) return false;
    while (true) {
      if (pos >= data.size()) return false;
      uint8_t b = data[pos++];
      // This is checked before the shift, so the number never exceeds the 29 bits of kNumberMask,
      // and longer numbers fail.
      if (number > (kNumberMask >> 7)) return false;
      number = (number << 7) | (b & 0x7Fu);
      if ((b & 0x80) == 0) break;
    }
    // For example, 0x9F 0x1E encodes 30, which fits the low form, so it fails.
    if (number < 0x1F) return false;
  }
  tag |= number;

  if (pos >= data.size()) return false;
  uint8_t first = data[pos++];
  size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    size_t count = first & 0x7Fu;
    // 0x80 is the indefinite form; more than four octets cannot be needed
    // for anything that fits in memory here.
    if (count == 0 || count > 4) return false;
    // pos never exceeds data.size() here, so this subtraction cannot wrap, unlike a check written
    // as pos + count.
    if (data.size() - pos < count) return false;
    if (data[pos] == 0) return false;  // not minimal
    for (size_t i = 0; i < count; ++i) length = (length << 8) | data[pos++];
    // For example, 0x81 0x05 fails because 5 fits the one-octet form.
    if (length < 0x80) return false;  // the short form would do
  }
  // The check is written as a subtraction so that a huge length cannot overflow pos + length.
  if (data.size() - pos < length) return false;
  out->tag = tag;
  out->content = data.subspan(pos, length);
  out->full = data.subspan(0, pos + length);
  return true;
}

// The long form is a count octet and then the length in big-endian order. 200 gives 0x81 0xC8, and
// 256 gives 0x82 0x01 0x00.
void AppendLength(Bytes* out, size_t length) {
  if (length < 0x80) {
    out->push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t buf[8];
  int n = 0;
  while (length > 0) {
    buf[n++] = static_cast<uint8_t>(length & 0xFF);
    length >>= 8;
  }
  out->push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out->push_back(buf[--n]);
}

// v in base 128, most significant group first, every octet but the last
// with its top bit set: the form of high tag numbers and OID subidentifiers.
void AppendBase128(Bytes* out, uint64_t v) {
  // Ten groups of 7 bits cover all 64 bits of v.
  uint8_t buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v > 0);
  while (n > 1) out->push_back(buf[--n] | 0x80);
  out->push_back(buf[0]);
}

void AppendTag(Bytes* out, Tag tag) {
  // This undoes the packing of ParseElement. Numbers of 31 and above need the high form, with 0x1F
  // in the identifier.
  uint8_t id = static_cast<uint8_t>((tag >> 24) & 0xE0);
  uint32_t number = tag & kNumberMask;
  if (number < 0x1F) {
    out->push_back(id | static_cast<uint8_t>(number));
    return;
  }
  out->push_back(id | 0x1F);
  AppendBase128(out, number);
}

}  // namespace

bool IsValidInteger(ByteView c) {
  if (c.empty()) return false;
  if (c.size() > 1) {
    // A leading 0x00 before a byte with its top bit clear, or a 0xFF before one with its top bit
    // set, adds nothing to the value.
    if (c[0] == 0x00 && (c[1] & 0x80) == 0) return false;
    if (c[0] == 0xFF && (c[1] & 0x80) != 0) return false;
  }
  return true;
}

bool IsValidOid(ByteView c) {
  if (c.empty()) return false;
  bool at_start = true;
  for (uint8_t b : c) {
    if (at_start && b == 0x80) return false;
    at_start = (b & 0x80) == 0;
  }
  return at_start;  // the last subidentifier must be complete
}

bool Reader::ReadAny(Element* out) {
  Element e;
  if (!ParseElement(data_, &e)) return false;
  // The position advances only after the parse has succeeded.
  data_ = data_.subspan(e.full.size());
  *out = e;
  return true;
}

bool Reader::ReadElement(Tag tag, Element* out) {
  Element e;
  if (!ParseElement(data_, &e) || e.tag != tag) return false;
  data_ = data_.subspan(e.full.size());
  *out = e;
  return true;
}

bool Reader::ReadContents(Tag tag, Reader* contents) {
  Element e;
  if (!ReadElement(tag, &e)) return false;
  *contents = Reader(e.content);
  return true;
}

bool Reader::PeekTag(Tag tag) const {
  Element e;
  return ParseElement(data_, &e) && e.tag == tag;
}

bool Reader::ReadOptional(Tag tag, Element* out, bool* present) {
  *present = false;
  // An empty input and a different tag both count as absent without advancing. Only a malformed
  // next element fails.
  if (data_.empty()) return true;
  Element e;
  if (!ParseElement(data_, &e)) return false;
  if (e.tag != tag) return true;
  data_ = data_.subspan(e.full.size());
  *out = e;
  *present = true;
  return true;
}

bool Reader::ReadIntegerBytes(ByteView* out) {
  Element e;
  if (!ParseElement(data_, &e) || e.tag != kInteger ||
      !IsValidInteger(e.content)) {
    return false;
  }
  data_ = data_.subspan(e.full.size());
  *out = e.content;
  return true;
}

bool Reader::ReadInt64(int64_t* out) {
  Element e;
  if (!ParseElement(data_, &e) || e.tag != kInteger ||
      !IsValidInteger(e.content) || e.content.size() > 8) {
    return false;
  }
  // The accumulator starts as all ones for a negative value to sign-extend it, so content 0xFF
  // gives -1. A value of 2^63 or more needs nine octets and is refused.
  uint64_t v = (e.content[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t b : e.content) v = (v << 8) | b;
  data_ = data_.subspan(e.full.size());
  *out = static_cast<int64_t>(v);
  return true;
}

bool Reader::ReadOid(ByteView* out) {
  Element e;
  if (!ParseElement(data_, &e) || e.tag != kOid || !IsValidOid(e.content)) {
    return false;
  }
  data_ = data_.subspan(e.full.size());
  *out = e.content;
  return true;
}

// This parses the first element at once. An empty run sets at_end_, which makes the iterator equal
// to end().
ElementList::Iterator::Iterator(ByteView run) : rest_(run) { ++*this; }

ElementList::Iterator& ElementList::Iterator::operator++() {
  // The run was checked when the list was made, so every element parses.
  at_end_ = !ParseElement(rest_, &current_);
  if (!at_end_) rest_ = rest_.subspan(current_.full.size());
  return *this;
}

bool ElementList::Parse(ByteView run, ElementList* out) {
  size_t count = 0;
  Element e;
  // The walk stops once the run is consumed. out is written only after every element has parsed.
  for (ByteView rest = run; !rest.empty(); rest = rest.subspan(e.full.size())) {
    if (!ParseElement(rest, &e)) return false;
    ++count;
  }
  out->run_ = run;
  out->count_ = count;
  return true;
}

Bytes OidFromText(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  while (true) {
    size_t dot = dotted.find('.');
    std::string_view part = dotted.substr(0, dot);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // This refuses empty arcs such as "1..2", arcs with trailing text and values too large for 64
    // bits.
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) {
      return {};
    }
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  // The first arc must be 0 to 2, and the second must be below 40 unless the first is 2. The two
  // arcs share one subidentifier, 40 × a0 + a1, so 1.2 becomes 42 (0x2A).
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) {
    return {};
  }
  Bytes out;
  AppendBase128(&out, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) AppendBase128(&out, arcs[i]);
  return out;
}

std::string OidToText(ByteView c) {
  if (!IsValidOid(c)) return {};
  std::string out;
  uint64_t v = 0;
  bool first = true;
  for (uint8_t b : c) {
    // The check runs before the shift so that v cannot overflow. Such OIDs yield an empty result.
    if (v > (UINT64_MAX >> 7)) return {};
    v = (v << 7) | (b & 0x7F);
    if (b & 0x80) continue;
    if (first) {
      // The first subidentifier is split apart again. Below 80, the first arc is v / 40, so 42
      // gives 1.2. From 80 on, the first arc is 2 and the second arc is v - 80.
      uint64_t top = v < 80 ? v / 40 : 2;
      out = std::to_string(top) + "." + std::to_string(v - top * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  return out;
}

void Writer::AddElement(Tag tag, ByteView content) {
  AppendTag(&out_, tag);
  AppendLength(&out_, content.size());
  out_.insert(out_.end(), content.begin(), content.end());
}

void Writer::AddRaw(ByteView der) {
  out_.insert(out_.end(), der.begin(), der.end());
}

void Writer::AddInt64(int64_t value) {
  uint8_t buf[8];
  for (int i = 7; i >= 0; --i) {
    buf[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
  size_t start = 0;
  // buf holds the value big-endian. Redundant sign octets are stripped, but at least one octet is
  // kept. For -129 (...FF FF 7F), the result is FF 7F.
  while (start < 7 && ((buf[start] == 0x00 && (buf[start + 1] & 0x80) == 0) ||
                       (buf[start] == 0xFF && (buf[start + 1] & 0x80) != 0))) {
    ++start;
  }
  AddElement(kInteger, ByteView(buf + start, 8 - start));
}

void Writer::AddUnsigned(ByteView magnitude) {
  size_t start = 0;
  while (start < magnitude.size() && magnitude[start] == 0) ++start;
  Bytes content;
  // A zero octet is prepended when the top bit is set, so the value stays positive. An all-zero or
  // empty magnitude gives the single octet 0x00. For example, {0x00, 0x80} stays 00 80.
  if (start == magnitude.size() || (magnitude[start] & 0x80) != 0) {
    content.push_back(0);
  }
  content.insert(content.end(), magnitude.begin() + start, magnitude.end());
  AddElement(kInteger, content);
}

Bytes Encode(Tag tag, ByteView content) {
  Writer w;
  w.AddElement(tag, content);
  return w.Take();
}

}  // namespace tolvex::der
