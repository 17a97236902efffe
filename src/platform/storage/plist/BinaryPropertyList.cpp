/*
 * Converts between base::Value trees and the binary property list format, where objects lie one
 * after another and containers name their members by index into a table of offsets. Reading starts
 * from the trailer at the end of the data, which locates the table, and then follows references
 * recursively from the top object, checking positions before reading them. Writing runs the other
 * way: the add calls collect encoded objects and hand back indexes, containers are filled with
 * those indexes, and finish() lays out objects, table and trailer once the object count, and so
 * the width of a reference, is known.
 */
#include "platform/storage/plist/BinaryPropertyList.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/storage/plist/Errors.h"

namespace portico::platform::plist {
namespace {

using base::Bytes;
using base::Error;
using base::Integer;
using base::IntegerWidth;
using base::Result;
using base::Value;

constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;
// Bounds the recursion of addValueAt(). The outermost value has depth 0 and only a greater depth
// than this is refused, so 513 levels pass.
constexpr size_t kMaxWriteDepth = 512;

// The high nibble gives the kind of object, the low nibble its detail: a power-of-two size for
// integers and reals, a count for data, texts and containers, the byte count less one for a uid.
// False, true and date are complete markers.
enum Marker : uint8_t {
  kFalse = 0x08,
  kTrue = 0x09,
  kInt = 0x10,
  kReal = 0x20,
  kDate = 0x33,
  kData = 0x40,
  kAscii = 0x50,
  kUtf16 = 0x60,
  kUid = 0x80,
  kArray = 0xA0,
  kDict = 0xD0,
};

// Checks no bounds: the caller must know that n bytes lie at p. n may be at most 8, or the leading
// bytes are shifted out of the result.
uint64_t readBigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Writes the low n bytes of v, highest first, and drops what lies above them, so n must be wide
// enough for v. 300 in two bytes gives 01 2C.
void appendBigEndian(std::string& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Does not test cp, so callers replace lone surrogates before calling. U+00E9 becomes C3 A9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes UTF-8 into UTF-16 code units; invalid sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // No sequence yields more UTF-16 units than it has bytes (four bytes give two units at most), so
  // this reservation suffices.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0xFFFD;
    // This length and the U+FFFD above stand unless a whole sequence is accepted, so a rejected
    // byte yields one replacement and decoding resumes at the very next byte.
    size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else {
      size_t need = (b >= 0xF0 && b <= 0xF4)  ? 4
                    : (b >= 0xE0)             ? 3
                    : (b >= 0xC2 && b < 0xE0) ? 2
                                              : 0;
      if (need != 0 && i + need <= s.size()) {
        uint32_t v = b & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          auto c = static_cast<uint8_t>(s[i + k]);
          if ((c & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (c & 0x3F);
        }
        // A value written in more bytes than it needs is refused: E0 80 AF would give 0x2F.
        // Two-byte sequences need no such test, because the leads C0 and C1 are not accepted
        // above.
        bool overlong = (need == 3 && v < 0x800) || (need == 4 && v < 0x10000);
        if (ok && !overlong && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
          cp = v;
          len = need;
        }
      }
    }
    // Values beyond the 16-bit range become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
    // whose high ten bits give D83D and low ten bits DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

class Reader {
 public:
  Reader(std::span<const uint8_t> data, base::Mutability m, const BinaryReadLimits& limits)
      : data_(data), mutability_(m), limits_(limits) {}

  Result<Value> parse() {
    // The smallest object takes one byte. This test also keeps the trailer pointer below inside
    // the data, so it has to come first.
    if (data_.size() < kHeaderSize + kTrailerSize + 1) return corruptError("too short");
    // The eighth header byte, the last version digit, is not compared; finish() writes '0' there.
    if (std::memcmp(data_.data(), "bplist0", 7) != 0) return corruptError("bad header");
    const uint8_t* trailer = data_.data() + data_.size() - kTrailerSize;
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    uint64_t count = readBigEndian(trailer + 8, 8);
    uint64_t top = readBigEndian(trailer + 16, 8);
    uint64_t tableOffset = readBigEndian(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
      return corruptError("bad trailer sizes");
    }
    // For now this is where the offset table must end. After the table is checked it is narrowed
    // to the table's start, the limit that offsetOf(), lengthOf() and fits() rely on.
    objectsEnd_ = data_.size() - kTrailerSize;
    if (count == 0 || top >= count) return corruptError("bad object count");
    if (tableOffset < kHeaderSize + 1 || tableOffset > objectsEnd_) {
      return corruptError("offset table out of range");
    }
    // Every object takes at least one byte, and the table has one entry per object.
    if (count > tableOffset - kHeaderSize || count > (objectsEnd_ - tableOffset) / offsetSize_) {
      return corruptError("object count exceeds the data");
    }
    // One-byte references can name 256 objects, 0 to 255. Eight-byte ones are left out of the test
    // because shifting a 64-bit value by 64 is undefined.
    if (refSize_ < 8 && count > (uint64_t{1} << (8 * refSize_))) {
      return corruptError("references too narrow for the object count");
    }
    count_ = count;
    tableOffset_ = tableOffset;
    // Without shared containers every value is reached through one reference of the file, so
    // the file's size bounds how many values a well-formed list produces.
    maxNodes_ = std::min<uint64_t>(limits_.maxNodes, data_.size() * 2 + 16);
    maxPayload_ = limits_.maxPayloadBytes;
    objectsEnd_ = tableOffset;  // objects lie between the header and the offset table
    // One flag per object, indexed by reference; count has been bounded by the data size above, so
    // a forged count cannot force a huge allocation.
    onPath_.assign(count, 0);
    return object(top, 0);
  }

 private:
  // Turns a reference into the position of its marker. The range check on ref keeps the table read
  // inside the table, and the check on the result guarantees that at least the marker byte can be
  // read.
  Result<uint64_t> offsetOf(uint64_t ref) {
    if (ref >= count_) return corruptError("reference out of range");
    uint64_t off = readBigEndian(data_.data() + tableOffset_ + ref * offsetSize_, offsetSize_);
    if (off < kHeaderSize || off >= objectsEnd_) return corruptError("object offset out of range");
    return off;
  }

  // Reads the element count of a marker whose low nibble is `nibble`; `pos` moves past any
  // extended count.
  Result<uint64_t> lengthOf(uint8_t nibble, uint64_t& pos) {
    // 15 is not a count but says that an integer object with the real count follows. For 5F 10 0F,
    // pos is at the 10, n is 1, and the count read is 15.
    if (nibble != 0x0F) return uint64_t{nibble};
    if (pos >= objectsEnd_) return corruptError("truncated length");
    uint8_t m = data_[pos];
    if ((m & 0xF0) != kInt || (m & 0x0F) > 3) return corruptError("bad length marker");
    size_t n = size_t{1} << (m & 0x0F);
    // pos is below objectsEnd_ here, so the subtraction cannot wrap.
    if (n > objectsEnd_ - pos - 1) return corruptError("truncated length");
    uint64_t v = readBigEndian(data_.data() + pos + 1, n);
    pos += 1 + n;
    return v;
  }

  // Checks that `count` items of `size` bytes starting at `pos` lie within the objects.
  bool fits(uint64_t pos, uint64_t count, uint64_t size) const {
    // Divides the room instead of multiplying count by size, since a count read from the file may
    // be large enough to overflow the product.
    if (pos > objectsEnd_) return false;
    uint64_t room = objectsEnd_ - pos;
    return size == 0 || count <= room / size;
  }

  // Called once per visit, not per object, so an object referenced ten times costs ten values.
  // payloadBytes_ never exceeds maxPayload_, which keeps the subtraction from wrapping. The
  // returned bool carries nothing; only success or failure matters.
  Result<bool> charge(uint64_t payload) {
    if (++nodes_ > maxNodes_) return corruptError("too many values");
    if (payload > maxPayload_ - payloadBytes_) return corruptError("too much content");
    payloadBytes_ += payload;
    return true;
  }

  // Decodes one object and, through array() and dictionary(), what it refers to. Sizes are checked
  // with fits() and charged before content is built, so a forged length is refused before memory
  // is reserved for it.
  Result<Value> object(uint64_t ref, size_t depth) {
    if (depth > limits_.maxDepth) return corruptError("nesting too deep");
    auto offset = offsetOf(ref);
    if (!offset) return offset.error();
    uint64_t pos = *offset;
    uint8_t marker = data_[pos++];
    uint8_t type = marker & 0xF0;
    uint8_t nibble = marker & 0x0F;
    switch (type) {
      case 0x00:
        if (marker == kFalse || marker == kTrue) {
          if (auto c = charge(0); !c) return c.error();
          return Value(marker == kTrue);
        }
        // A null object (marker 0x00) also ends here, as addValueAt() refuses null when writing.
        return corruptError("unsupported marker");
      case kInt: {
        if (nibble > 4) return corruptError("bad integer size");
        size_t n = size_t{1} << nibble;
        if (!fits(pos, 1, n)) return corruptError("truncated integer");
        if (auto c = charge(0); !c) return c.error();
        Integer i;
        if (n == 16) {
          uint64_t high = readBigEndian(data_.data() + pos, 8);
          uint64_t low = readBigEndian(data_.data() + pos + 8, 8);
          // Of the 128-bit values only those that fit 64 bits pass: a zero high half means an
          // unsigned low half, and a high half of all ones means a negative number, provided the
          // low half has its sign bit set too.
          if (high == 0) {
            i.bits = low;
            i.isUnsigned = low > static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
          } else if (high == ~uint64_t{0} && (low >> 63) == 1) {
            i.bits = low;  // a negative value in the 128-bit form
          } else {
            return corruptError("integer out of range");
          }
        } else {
          // One, two and four-byte integers are unsigned; eight-byte ones are signed.
          i.bits = readBigEndian(data_.data() + pos, n);
        }
        int64_t s = i.asSigned();
        // The isUnsigned test must come along: an unsigned value with all 64 bits set would
        // otherwise look like -1 and be marked 32 bits wide. 2147483648 does not fit either and
        // gets k64.
        bool fits32 = !i.isUnsigned && s >= std::numeric_limits<int32_t>::min() &&
                      s <= std::numeric_limits<int32_t>::max();
        i.width = fits32 ? IntegerWidth::k32 : IntegerWidth::k64;
        return Value(i);
      }
      case kReal: {
        if (nibble != 2 && nibble != 3) return corruptError("bad real size");
        size_t n = size_t{1} << nibble;
        if (!fits(pos, 1, n)) return corruptError("truncated real");
        if (auto c = charge(0); !c) return c.error();
        uint64_t bits = readBigEndian(data_.data() + pos, n);
        if (n == 4)
          return Value(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(bits))));
        return Value(std::bit_cast<double>(bits));
      }
      case 0x30: {
        if (marker != kDate || !fits(pos, 1, 8)) return corruptError("bad date");
        if (auto c = charge(0); !c) return c.error();
        double t = std::bit_cast<double>(readBigEndian(data_.data() + pos, 8));
        // The file counts seconds from the start of 2001, base::Date from 1970; addDate()
        // subtracts the same constant.
        return Value(base::Date{t + kSecondsFrom1970To2001});
      }
      case kData: {
        auto length = lengthOf(nibble, pos);
        if (!length) return length.error();
        if (!fits(pos, *length, 1)) return corruptError("truncated data");
        if (auto c = charge(*length); !c) return c.error();
        return Value::data(data_.data() + pos, static_cast<size_t>(*length));
      }
      case kAscii: {
        auto length = lengthOf(nibble, pos);
        if (!length) return length.error();
        if (!fits(pos, *length, 1)) return corruptError("truncated text");
        // A byte above 0x7F takes two bytes in UTF-8, so the worst case is charged. The product
        // cannot overflow, since fits() has bounded the length by the data.
        if (auto c = charge(*length * 2); !c) return c.error();
        std::string s;
        s.reserve(static_cast<size_t>(*length));
        // Bytes above 0x7F are read as Latin-1 so the text stays valid UTF-8.
        for (uint64_t i = 0; i < *length; ++i) appendUtf8(s, data_[pos + i]);
        return Value(std::move(s));
      }
      case kUtf16: {
        auto length = lengthOf(nibble, pos);
        if (!length) return length.error();
        if (!fits(pos, *length, 2)) return corruptError("truncated text");
        // Three bytes is the most one unit can need in UTF-8; a surrogate pair takes four for its
        // two units.
        if (auto c = charge(*length * 3); !c) return c.error();
        std::string s;
        s.reserve(static_cast<size_t>(*length));
        for (uint64_t i = 0; i < *length; ++i) {
          uint32_t u = static_cast<uint32_t>(readBigEndian(data_.data() + pos + 2 * i, 2));
          // Joins a high surrogate with the low one after it: D83D DE00 gives U+1F600. Without a
          // partner the high one alone becomes U+FFFD, and the next unit is still read in its own
          // right.
          if (u >= 0xD800 && u <= 0xDBFF && i + 1 < *length) {
            uint32_t l = static_cast<uint32_t>(readBigEndian(data_.data() + pos + 2 * i + 2, 2));
            if (l >= 0xDC00 && l <= 0xDFFF) {
              appendUtf8(s, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
              ++i;
              continue;
            }
          }
          appendUtf8(s, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
        }
        return Value(std::move(s));
      }
      case kUid: {
        size_t n = size_t{nibble} + 1;
        if (n > 8 || !fits(pos, 1, n)) return corruptError("bad uid");
        if (auto c = charge(0); !c) return c.error();
        uint64_t uid = readBigEndian(data_.data() + pos, n);
        // A uid comes out as a dictionary with the single key kUidKey, the shape addValueAt()
        // recognises and turns back into a uid.
        Integer i{uid, false, uid <= 0x7FFFFFFF ? IntegerWidth::k32 : IntegerWidth::k64};
        if (uid > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) i.isUnsigned = true;
        return Value(base::Dictionary::make({{kUidKey, Value(i)}}, mutability_));
      }
      case kArray:
      case kDict: {
        auto length = lengthOf(nibble, pos);
        if (!length) return length.error();
        // Checked on its own first, so that doubling a dictionary's count cannot wrap.
        if (!fits(pos, *length, refSize_)) return corruptError("container count exceeds the data");
        uint64_t refs = type == kDict ? *length * 2 : *length;
        if (!fits(pos, refs, refSize_)) {
          return corruptError("container count exceeds the data");
        }
        if (auto c = charge(0); !c) return c.error();
        // The flag is set only while the container's members are being read. A container inside
        // itself is therefore refused, while one shared by two siblings is decoded twice and
        // charged twice.
        if (onPath_[ref]) return corruptError("reference cycle");
        onPath_[ref] = 1;
        Result<Value> result =
            type == kArray ? array(pos, *length, depth) : dictionary(pos, *length, depth);
        onPath_[ref] = 0;
        return result;
      }
      default:
        return corruptError("unsupported marker");
    }
  }

  uint64_t refAt(uint64_t pos, uint64_t index) const {
    return readBigEndian(data_.data() + pos + index * refSize_, refSize_);
  }

  // The caller has checked that all references lie within the objects, which also bounds the
  // reservation.
  Result<Value> array(uint64_t pos, uint64_t length, size_t depth) {
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(length));
    for (uint64_t i = 0; i < length; ++i) {
      auto v = object(refAt(pos, i), depth + 1);
      if (!v) return v.error();
      values.push_back(std::move(*v));
    }
    return Value(base::Array::make(std::move(values), mutability_));
  }

  Result<Value> dictionary(uint64_t pos, uint64_t length, size_t depth) {
    auto dict = base::Dictionary::make(base::Mutability::Mutable);
    for (uint64_t i = 0; i < length; ++i) {
      auto key = object(refAt(pos, i), depth + 1);
      if (!key) return key.error();
      std::optional<std::string_view> k = key->asString();
      if (!k) return corruptError("dictionary key is not a text");
      // All key references come first and the value references follow, so with three entries the
      // value of key 0 is reference 3.
      auto v = object(refAt(pos, length + i), depth + 1);
      if (!v) return v.error();
      dict->set(*k, std::move(*v));
    }
    // The entries had to be set on a mutable dictionary, so an immutable result is made by copying
    // at the end.
    if (mutability_ == base::Mutability::Immutable) return Value(dict->copy(mutability_));
    return Value(dict);
  }

  std::span<const uint8_t> data_;
  base::Mutability mutability_;
  BinaryReadLimits limits_;
  uint8_t offsetSize_ = 0;
  uint8_t refSize_ = 0;
  uint64_t count_ = 0;
  uint64_t tableOffset_ = 0;
  uint64_t objectsEnd_ = 0;
  std::vector<uint8_t> onPath_;
  uint64_t maxNodes_ = 0;
  uint64_t maxPayload_ = 0;
  uint64_t nodes_ = 0;
  uint64_t payloadBytes_ = 0;
};

// Returns a power of two, so that std::countr_zero() of it is the size exponent an integer marker
// holds: 300 needs 2 bytes, exponent 1, marker 0x11.
size_t bytesFor(uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFFu) return 4;
  return 8;
}

void appendMarkerWithCount(std::string& out, uint8_t type, uint64_t count) {
  // 14 is the largest count the nibble can hold, because 15 announces an extended count. A text of
  // 15 bytes starts 5F 10 0F, which lengthOf() reads back.
  if (count < 15) {
    out.push_back(static_cast<char>(type | count));
    return;
  }
  out.push_back(static_cast<char>(type | 0x0F));
  size_t n = bytesFor(count);
  out.push_back(static_cast<char>(kInt | std::countr_zero(n)));
  appendBigEndian(out, count, n);
}

}  // namespace

Result<Value> readBinary(std::span<const uint8_t> data, base::Mutability mutability,
                         const BinaryReadLimits& limits) {
  return Reader(data, mutability, limits).parse();
}

// ---------------------------------------------------------------------------------------------
// Writer

uint64_t BinaryWriter::addScalar(std::string encoded) {
  // Equal scalars share one object. The encoding includes the marker, so values of different kinds
  // never match, and reals are compared by their bits: 0.0 and -0.0 stay apart.
  auto it = scalars_.find(encoded);
  if (it != scalars_.end()) return it->second;
  uint64_t index = objects_.size();
  Object o;
  // Copied here because the same string is moved into the map as its key afterwards.
  o.scalar = encoded;
  objects_.push_back(std::move(o));
  scalars_.emplace(std::move(encoded), index);
  return index;
}

uint64_t BinaryWriter::addString(std::string_view text) {
  std::string out;
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
  if (ascii) {
    appendMarkerWithCount(out, kAscii, text.size());
    out.append(text);
  } else {
    std::u16string units = utf8ToUtf16(text);
    // The count is in UTF-16 units, not bytes or characters: a lone U+00E9 is written 61 00 E9,
    // and U+1F600 counts as two.
    appendMarkerWithCount(out, kUtf16, units.size());
    for (char16_t u : units) appendBigEndian(out, u, 2);
  }
  return addScalar(std::move(out));
}

uint64_t BinaryWriter::addInteger(const Integer& value) {
  std::string out;
  // Values above the signed 64-bit range take the 16-byte form with a zero high half, since the
  // reader takes eight-byte integers as signed.
  if (value.isUnsigned && value.bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out.push_back(static_cast<char>(kInt | 4));
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, value.bits, 8);
  } else if (value.isNegative()) {
    // Negative values use eight bytes even when small: the reader takes shorter ones as unsigned,
    // so -1 in one byte would come back as 255.
    out.push_back(static_cast<char>(kInt | 3));
    appendBigEndian(out, value.bits, 8);
  } else {
    size_t n = bytesFor(value.bits);
    out.push_back(static_cast<char>(kInt | std::countr_zero(n)));
    appendBigEndian(out, value.bits, n);
  }
  return addScalar(std::move(out));
}

uint64_t BinaryWriter::addReal(double value) {
  std::string out(1, static_cast<char>(kReal | 3));
  appendBigEndian(out, std::bit_cast<uint64_t>(value), 8);
  return addScalar(std::move(out));
}

uint64_t BinaryWriter::addFloat(float value) {
  std::string out(1, static_cast<char>(kReal | 2));
  appendBigEndian(out, std::bit_cast<uint32_t>(value), 4);
  return addScalar(std::move(out));
}

uint64_t BinaryWriter::addBool(bool value) {
  return addScalar(std::string(1, static_cast<char>(value ? kTrue : kFalse)));
}

uint64_t BinaryWriter::addData(std::span<const uint8_t> data) {
  std::string out;
  appendMarkerWithCount(out, kData, data.size());
  out.append(reinterpret_cast<const char*>(data.data()), data.size());
  return addScalar(std::move(out));
}

uint64_t BinaryWriter::addDate(base::Date date) {
  std::string out(1, static_cast<char>(kDate));
  appendBigEndian(out, std::bit_cast<uint64_t>(date.secondsSince1970 - kSecondsFrom1970To2001), 8);
  return addScalar(std::move(out));
}

uint64_t BinaryWriter::addUid(uint64_t uid) {
  std::string out;
  size_t n = bytesFor(uid);
  // The nibble holds the byte count less one, not an exponent as for integers: uid 300 is 81 01
  // 2C.
  out.push_back(static_cast<char>(kUid | (n - 1)));
  appendBigEndian(out, uid, n);
  return addScalar(std::move(out));
}

// Gives a container its index before its members exist. setArray() or setDictionary() fills it in
// later; until then it has no references.
uint64_t BinaryWriter::reserve() {
  objects_.emplace_back();
  objects_.back().isContainer = true;
  return objects_.size() - 1;
}

// The index must be one that reserve() returned, as it is not checked. Containers are not shared
// the way scalars are: two equal arrays remain two objects.
void BinaryWriter::setArray(uint64_t index, std::vector<uint64_t> elements) {
  Object& o = objects_[index];
  o.isContainer = true;
  o.isDictionary = false;
  o.refs = std::move(elements);
}

void BinaryWriter::setDictionary(uint64_t index, std::vector<uint64_t> keys,
                                 std::vector<uint64_t> values) {
  Object& o = objects_[index];
  o.isContainer = true;
  o.isDictionary = true;
  o.refs = std::move(keys);
  // Keys and values must be equally many, because finish() takes half of the references as the
  // entry count.
  o.refs.insert(o.refs.end(), values.begin(), values.end());
}

uint64_t BinaryWriter::addArray(std::vector<uint64_t> elements) {
  uint64_t index = reserve();
  setArray(index, std::move(elements));
  return index;
}

uint64_t BinaryWriter::addDictionary(std::vector<uint64_t> keys, std::vector<uint64_t> values) {
  uint64_t index = reserve();
  setDictionary(index, std::move(keys), std::move(values));
  return index;
}

Result<uint64_t> BinaryWriter::addValue(const Value& value) { return addValueAt(value, 0); }

// A failure midway undoes nothing: the reserved container and the members added so far stay in
// objects_.
Result<uint64_t> BinaryWriter::addValueAt(const Value& value, size_t depth) {
  if (depth > kMaxWriteDepth) return invalidValueError("nesting too deep");
  switch (value.type()) {
    case base::ValueType::Null:
      return invalidValueError("null");
    case base::ValueType::Boolean:
      return addBool(*value.asBool());
    case base::ValueType::Integer:
      return addInteger(*value.asInteger());
    case base::ValueType::Real:
      return addReal(*value.asDouble());
    case base::ValueType::String:
      return addString(*value.asString());
    case base::ValueType::Data:
      return addData(*value.asData());
    case base::ValueType::Date:
      return addDate(*value.asDate());
    case base::ValueType::Array: {
      auto array = value.asArray();
      // Reserved before the members are added, so a container's index is lower than those of the
      // containers inside it.
      uint64_t index = reserve();
      std::vector<uint64_t> refs;
      refs.reserve(array->count());
      for (const Value& v : *array) {
        auto r = addValueAt(v, depth + 1);
        if (!r) return r.error();
        refs.push_back(*r);
      }
      setArray(index, std::move(refs));
      return index;
    }
    case base::ValueType::Dictionary: {
      auto dict = value.asDictionary();
      if (dict->count() == 1) {
        const Value* uid = dict->find(kUidKey);
        // The reader's form of a uid is written back as a uid. A negative number, or a second key
        // beside it, leaves it an ordinary dictionary.
        if (uid != nullptr && uid->isInteger() && !uid->asInteger()->isNegative()) {
          return addUid(uid->asInteger()->bits);
        }
      }
      uint64_t index = reserve();
      std::vector<uint64_t> keys;
      std::vector<uint64_t> values;
      // The callback can only stop the iteration by returning false, so the error is carried out
      // through this variable, which starts as a success.
      Result<uint64_t> failure = uint64_t{0};
      dict->forEach([&](const std::string& k, const Value& v) {
        auto r = addValueAt(v, depth + 1);
        if (!r) {
          failure = r.error();
          return false;
        }
        // Added only once the value has succeeded, which keeps both lists the same length and in
        // the same order.
        keys.push_back(addString(k));
        values.push_back(*r);
        return true;
      });
      if (!failure) return failure.error();
      setDictionary(index, std::move(keys), std::move(values));
      return index;
    }
  }
  return invalidValueError("unknown value type");
}

// The top index and the stored references are written unchecked, so they must be indexes this
// writer returned.
Bytes BinaryWriter::finish(uint64_t top) const {
  // The widest reference is the last index, not the count: 256 objects still fit one-byte
  // references.
  size_t refSize = bytesFor(objects_.empty() ? 0 : objects_.size() - 1);
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  offsets.reserve(objects_.size());
  for (const Object& o : objects_) {
    offsets.push_back(out.size());
    if (!o.isContainer) {
      out += o.scalar;
      continue;
    }
    uint64_t count = o.isDictionary ? o.refs.size() / 2 : o.refs.size();
    appendMarkerWithCount(out, o.isDictionary ? kDict : kArray, count);
    for (uint64_t r : o.refs) appendBigEndian(out, r, refSize);
  }
  uint64_t tableOffset = out.size();
  // Each object starts before the table, so a width that holds the table's position holds all
  // offsets.
  size_t offsetSize = bytesFor(tableOffset);
  for (uint64_t off : offsets) appendBigEndian(out, off, offsetSize);
  // The trailer is 32 bytes: six zeros, two widths and three eight-byte numbers. A lone true makes
  // 42 bytes in all: header 8, object 1, table 1, trailer 32.
  out.append(6, '\0');
  out.push_back(static_cast<char>(offsetSize));
  out.push_back(static_cast<char>(refSize));
  appendBigEndian(out, objects_.size(), 8);
  appendBigEndian(out, top, 8);
  appendBigEndian(out, tableOffset, 8);
  return Bytes(out.begin(), out.end());
}

}  // namespace portico::platform::plist
