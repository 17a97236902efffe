/*
 * Holds property-list style data in Value, a tagged payload that keeps short text inline and
 * larger text, data and containers behind shared references. Copying a Value therefore shares its
 * container, while deepCopy() rebuilds the containers at each level. Default arrays and
 * dictionaries test their own mutability flag before a change and throw when it is off;
 * dictionaries being built are filled by a path that skips the test. Accessors answer for the
 * exact type, whereas the conversions to int, double and bool fall back to zero or false.
 */
#include "base/Value.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "base/BlockPool.h"
#include "base/Exception.h"
#include "base/Hex.h"
#include "base/Number.h"
#include "base/ValueStorage.h"

namespace portico::base {
namespace {

// The default array: a vector with a mutability flag.
class VectorArray final : public Array {
 public:
  // Takes the elements over by move. No method changes the flag afterwards, so a caller that needs
  // the other mutability makes a copy.
  VectorArray(std::vector<Value> values, Mutability m)
      : values_(std::move(values)), mutable_(m == Mutability::Mutable) {}

  size_t count() const override { return values_.size(); }
  // The reference points into the vector: a later append, insert or removal may leave it dangling.
  const Value& at(size_t index) const override {
    if (index >= values_.size()) throwRange("objectAtIndex:", index, values_.size());
    return values_[index];
  }
  bool isMutable() const override { return mutable_; }
  void append(Value v) override {
    if (!mutable_) throwImmutable("addObject:");
    values_.push_back(std::move(v));
  }
  void insert(size_t index, Value v) override {
    // Mutability is tested before the range, so a bad index on an immutable array reports the
    // immutability.
    if (!mutable_) throwImmutable("insertObject:atIndex:");
    // An index equal to the count is allowed here and appends; the other indexed methods need an
    // existing element.
    if (index > values_.size()) throwRange("insertObject:atIndex:", index, values_.size());
    values_.insert(values_.begin() + static_cast<ptrdiff_t>(index), std::move(v));
  }
  void removeAt(size_t index) override {
    if (!mutable_) throwImmutable("removeObjectAtIndex:");
    if (index >= values_.size()) throwRange("removeObjectAtIndex:", index, values_.size());
    values_.erase(values_.begin() + static_cast<ptrdiff_t>(index));
  }
  void replace(size_t index, Value v) override {
    if (!mutable_) throwImmutable("replaceObjectAtIndex:withObject:");
    if (index >= values_.size())
      throwRange("replaceObjectAtIndex:withObject:", index, values_.size());
    values_[index] = std::move(v);
  }
  void removeAll() override {
    if (!mutable_) throwImmutable("removeAllObjects");
    values_.clear();
  }

 private:
  std::vector<Value> values_;
  bool mutable_;
};

// With is_transparent here and std::equal_to<> in the map, the index can be searched by
// std::string_view without building a std::string for each lookup.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The default dictionary: entries in insertion order, a hash index from key to position.
class OrderedDictionary final : public Dictionary {
 public:
  explicit OrderedDictionary(Mutability m) : mutable_(m == Mutability::Mutable) {}

  size_t count() const override { return entries_.size(); }
  // Null when the key is absent. The pointer leads into `entries_`, so it must not be kept across
  // a change to the dictionary.
  const Value* find(std::string_view key) const override {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool isMutable() const override { return mutable_; }
  void set(std::string_view key, Value v) override {
    if (!mutable_) throwImmutable("setObject:forKey:");
    setUnchecked(key, std::move(v));
  }
  void remove(std::string_view key) override {
    if (!mutable_) throwImmutable("removeObjectForKey:");
    auto it = index_.find(key);
    if (it == index_.end()) return;
    // Read before the erase below, which invalidates `it`.
    size_t pos = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(pos));
    // Entries behind the removed one have moved down a place, so their positions are rewritten:
    // removing b from a, b, c takes c from 2 to 1. The cost grows with the number of entries
    // behind.
    for (size_t i = pos; i < entries_.size(); ++i) index_[entries_[i].first] = i;
  }
  void removeAll() override {
    if (!mutable_) throwImmutable("removeAllObjects");
    entries_.clear();
    index_.clear();
  }
  // Stops as soon as `fn` returns false. `fn` must not add to or remove from this dictionary,
  // since that would invalidate the loop's iterators.
  void forEach(const std::function<bool(const std::string&, const Value&)>& fn) const override {
    for (const auto& [k, v] : entries_) {
      if (!fn(k, v)) return;
    }
  }

  // Skips the mutability test so that the copying and making functions can fill an immutable
  // dictionary before handing it out. An existing key keeps its place in the order and takes the
  // new value.
  void setUnchecked(std::string_view key, Value v) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      entries_[it->second].second = std::move(v);
      return;
    }
    entries_.emplace_back(std::string(key), std::move(v));
    index_.emplace(entries_.back().first, entries_.size() - 1);
  }

 private:
  // Each entry's key maps in `index_` to the entry's position here. A change to one must be
  // matched in the other, or lookups would reach the wrong entry.
  std::vector<std::pair<std::string, Value>> entries_;
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> index_;
  bool mutable_;
};

// Reads the leading number of a text the way the platform's text classes do: leading white
// space, an optional sign, digits, a fraction and an exponent, in the C form whatever the locale;
// anything else is 0.
double leadingReal(const std::string& s) {
  // White space is skipped here because parseLeadingReal() skips none; "  12.5px" gives 12.5.
  size_t start = s.find_first_not_of(" \t\n\r");
  if (start == std::string::npos) return 0;
  return parseLeadingReal(std::string_view(s).substr(start)).value_or(0);
}

// Reads white space, one sign and digits, and stops at the first other character: "-42abc" gives
// -42, text without digits gives 0. Numbers beyond the int64_t range are held at its nearer end.
int64_t leadingInteger(const std::string& s) {
  const char* p = s.c_str();
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint64_t value = 0;
  bool overflow = false;
  while (*p >= '0' && *p <= '9') {
    // Tests whether the next step would pass the largest uint64_t, before computing it, since the
    // unsigned sum would wrap unnoticed.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(*p - '0')) / 10) {
      overflow = true;
      break;
    }
    value = value * 10 + static_cast<uint64_t>(*p - '0');
    ++p;
  }
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is still a
    // valid int64_t.
    if (overflow || value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
      return std::numeric_limits<int64_t>::min();
    // Negating while still unsigned avoids signed overflow for 2^63, which has no positive int64_t
    // form.
    return static_cast<int64_t>(0 - value);
  }
  if (overflow || value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

// Integers beyond 2^53 may be rounded, as a double has 53 bits of precision.
double integerAsDouble(const Integer& i) {
  return i.isUnsigned ? static_cast<double>(i.bits) : static_cast<double>(i.asSigned());
}

// Both values must be an Integer or a Real, which operator== ensures before calling. Two integers
// are compared exactly by their bits; an integer and a real meet as doubles, with the rounding
// that brings.
bool numbersEqual(const Value& a, const Value& b) {
  const Integer* ia = a.asInteger();
  const Integer* ib = b.asInteger();
  if (ia && ib) {
    // Equal bits are not enough: signed -1 and unsigned 18446744073709551615 share theirs, and the
    // test below tells them apart.
    if (ia->bits != ib->bits) return false;
    // Same bits: equal unless one is a negative signed value and the other a huge unsigned one.
    return ia->isNegative() == ib->isNegative() || ia->isUnsigned == ib->isUnsigned;
  }
  if (ia && b.isReal()) return integerAsDouble(*ia) == *b.asDouble();
  if (ib && a.isReal()) return integerAsDouble(*ib) == *a.asDouble();
  return *a.asDouble() == *b.asDouble();
}

// Escapes quotes, backslashes and line feeds; other control characters go out as they are.
void appendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
}

// Appends to `out`, so nested containers build one string in a single recursion. The forms keep
// types apart that compare equal: an integer 3 is "3", a real 3 is "3.0".
void describe(const Value& v, std::string& out) {
  switch (v.type()) {
    case ValueType::Null:
      out += "null";
      break;
    case ValueType::Boolean:
      out += *v.asBool() ? "true" : "false";
      break;
    case ValueType::Integer: {
      const Integer* i = v.asInteger();
      out += i->isUnsigned ? std::to_string(i->bits) : std::to_string(i->asSigned());
      // The suffixes make width and signedness visible: 5 is "5", "5i32" or "5u", and "5i32u" when
      // both apply.
      if (i->width == IntegerWidth::k32) out += "i32";
      if (i->isUnsigned) out += "u";
      break;
    }
    case ValueType::Real: {
      // 17 significant digits tell any two different doubles apart, at the price of texts such as
      // "0.10000000000000001" for 0.1.
      std::string text = formatGeneral(*v.asDouble(), 17);
      out += text;
      // A point, an exponent, "nan" or "inf" already marks the text as a real; just a bare whole
      // number needs ".0".
      if (text.find_first_of(".eni") == std::string::npos) out += ".0";
      break;
    }
    case ValueType::String:
      appendEscaped(out, *v.asString());
      break;
    case ValueType::Data: {
      out += "<";
      out += toHex(*v.asData());
      out += ">";
      break;
    }
    case ValueType::Date:
      out += "@" + formatFixed(v.asDate()->secondsSince1970, 6);
      break;
    case ValueType::Array: {
      out += "[";
      bool first = true;
      for (const Value& e : *v.asArray()) {
        if (!first) out += ", ";
        first = false;
        describe(e, out);
      }
      out += "]";
      break;
    }
    case ValueType::Dictionary: {
      out += "{";
      bool first = true;
      v.asDictionary()->forEach([&](const std::string& k, const Value& e) {
        if (!first) out += ", ";
        first = false;
        appendEscaped(out, k);
        out += ": ";
        describe(e, out);
        return true;
      });
      out += "}";
      break;
    }
  }
}

}  // namespace

Value::Value(Bytes data) {
  // The bytes are const behind the reference, so copies of the Value can share one buffer.
  emplace<DataRef>(Kind::Data, std::make_shared<const Bytes>(std::move(data)));
}

Value::Value(std::string s) {
  if (s.size() <= kInlineText) {
    setText(s.data(), s.size());
  } else {
    emplace<TextRef>(Kind::SharedText, TextRef(SharedText::make(std::move(s))));
  }
}

// The inline branch releases nothing that the payload held before, so this may be called only on a
// Value that owns nothing.
void Value::setText(const char* s, size_t n) {
  if (n <= kInlineText) {
    // An empty text may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n != 0) std::memcpy(payload_, s, n);
    textSize_ = static_cast<uint8_t>(n);
    kind_ = Kind::String;
  } else {
    emplace<TextRef>(Kind::SharedText, TextRef(SharedText::make(s, n)));
  }
}

// Like setText(), expects a Value that owns nothing yet. A kind whose payload owns a reference
// needs its own case here, because the default copies raw bytes without counting.
void Value::copyFrom(const Value& other) {
  switch (other.kind_) {
    case Kind::Data:
      emplace<DataRef>(Kind::Data, *other.part<DataRef>());
      break;
    case Kind::Array:
      // An uncounted reference into a document takes the document's count.
      emplace<ArrayRef>(Kind::Array, other.asArray());
      break;
    case Kind::Dictionary:
      emplace<DictionaryRef>(Kind::Dictionary, other.asDictionary());
      break;
    case Kind::SharedText:
      emplace<TextRef>(Kind::SharedText, *other.part<TextRef>());
      break;
    case Kind::StoredText: {
      // The copy is made through setText(), so it ends up as inline or shared text, never as
      // StoredText.
      const StoredText& t = *other.part<StoredText>();
      setText(t.data, t.size);
      break;
    }
    default:
      // The remaining kinds lie wholly within the object, so one copy of its bytes carries
      // payload, text size and kind together.
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
  }
}

Value Value::data(const void* bytes, size_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  return Value(Bytes(p, p + length));
}

std::optional<int64_t> Value::asInt64() const {
  const Integer* i = asInteger();
  if (!i) return std::nullopt;
  // An unsigned value above the int64_t range is refused instead of turning negative; intValue()
  // makes no such test.
  if (i->isUnsigned && i->bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return i->asSigned();
}

std::optional<uint64_t> Value::asUInt64() const {
  const Integer* i = asInteger();
  if (!i || i->isNegative()) return std::nullopt;
  return i->bits;
}

SharedText* SharedText::make(const char* s, size_t n) {
  void* block = allocatePoolBlock(sizeof(SharedText));
  // The object is built in a pool block, which nothing else would give back if the constructor
  // threw, for instance when memory for the characters runs out.
  try {
    return new (block) SharedText(s, n);
  } catch (...) {
    freePoolBlock(block, sizeof(SharedText));
    throw;
  }
}

// Has no cleanup like the other make(), since moving a std::string does not throw. A constructor
// that could throw would need it here too.
SharedText* SharedText::make(std::string&& s) {
  void* block = allocatePoolBlock(sizeof(SharedText));
  return new (block) SharedText(std::move(s));
}

// Undoes make() in its two steps: the destructor is run by hand, then the block goes back to the
// pool with the same size it was taken with. A plain delete would not match.
void SharedText::destroy(const SharedText* text) {
  text->~SharedText();
  freePoolBlock(const_cast<SharedText*>(text), sizeof(SharedText));
}

// The pointer is borrowed and stays good as long as some Value still holds the buffer.
const Bytes* Value::asData() const {
  return kind_ == Kind::Data ? part<DataRef>()->get() : nullptr;
}

std::optional<Date> Value::asDate() const {
  if (kind_ == Kind::Date) return *part<Date>();
  return std::nullopt;
}

ArrayRef Value::asArray() const {
  if (kind_ == Kind::Array) {
    const ArrayRef* p = part<ArrayRef>();
    // A count of 0 with a non-null pointer marks an uncounted reference into a document. A null
    // reference also counts 0, so the second test guards the dereference below.
    if (p->use_count() == 0 && *p) {
      if (std::shared_ptr<const void> owner = ValueStorage::documentOwner(**p))
        return ArrayRef(owner, p->get());
    }
    return *p;
  }
  return nullptr;
}

DictionaryRef Value::asDictionary() const {
  if (kind_ == Kind::Dictionary) {
    const DictionaryRef* p = part<DictionaryRef>();
    // Same rule as in asArray(): an uncounted reference is exchanged for one that counts on the
    // document. Without an owner it is returned as it is and keeps nothing alive.
    if (p->use_count() == 0 && *p) {
      if (std::shared_ptr<const void> owner = ValueStorage::documentOwner(**p)) {
        return DictionaryRef(owner, p->get());
      }
    }
    return *p;
  }
  return nullptr;
}

int64_t Value::intValue() const {
  switch (type()) {
    case ValueType::Boolean:
      return *asBool() ? 1 : 0;
    case ValueType::Integer:
      return asInteger()->asSigned();
    case ValueType::Real: {
      double d = *asDouble();
      // NaN fails both comparisons below and would reach the cast, whose result is undefined for
      // it.
      if (std::isnan(d)) return 0;
      // The constant is 2^63, one more than the largest int64_t, so the bound itself must already
      // be caught. In between, the cast drops the fraction: -2.7 gives -2.
      if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
      if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case ValueType::String:
      return leadingInteger(std::string(*asString()));
    default:
      return 0;
  }
}

double Value::doubleValue() const {
  switch (type()) {
    case ValueType::Boolean:
      return *asBool() ? 1 : 0;
    case ValueType::Integer:
      return integerAsDouble(*asInteger());
    case ValueType::Real:
      return *asDouble();
    case ValueType::String:
      return leadingReal(std::string(*asString()));
    default:
      return 0;
  }
}

bool Value::boolValue() const {
  switch (type()) {
    case ValueType::Boolean:
      return *asBool();
    case ValueType::Integer:
      return asInteger()->bits != 0;
    case ValueType::Real:
      // NaN differs from 0 and so reads as true.
      return *asDouble() != 0;
    case ValueType::String: {
      const std::string_view s = *asString();
      size_t i = s.find_first_not_of(" \t\r\n");
      if (i == std::string_view::npos) return false;
      // After white space, one sign and leading zeros, a single character decides: " -007" is true
      // by its 7, "yes" by its y, while "0.5" is false because the point comes next.
      size_t j = i;
      if (s[j] == '+' || s[j] == '-') ++j;
      while (j < s.size() && s[j] == '0') ++j;
      char c = j < s.size() ? s[j] : '\0';
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default:
      return false;
  }
}

// Rebuilds nested containers as the default classes, all with mutability `m`. Other values are
// plain copies, so data buffers stay shared.
Value Value::deepCopy(Mutability m) const {
  if (ArrayRef a = asArray()) {
    std::vector<Value> copied;
    copied.reserve(a->count());
    for (const Value& e : *a) copied.push_back(e.deepCopy(m));
    return Value(Array::make(std::move(copied), m));
  }
  if (DictionaryRef d = asDictionary()) {
    // Typed as the concrete class to reach setUnchecked(), as set() would throw when `m` is
    // immutable.
    auto copy = std::make_shared<OrderedDictionary>(m);
    d->forEach([&](const std::string& k, const Value& e) {
      copy->setUnchecked(k, e.deepCopy(m));
      return true;
    });
    return Value(DictionaryRef(copy));
  }
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  ValueType ta = a.type();
  ValueType tb = b.type();
  bool aNumeric = ta == ValueType::Integer || ta == ValueType::Real;
  bool bNumeric = tb == ValueType::Integer || tb == ValueType::Real;
  // Numbers are compared across types before the type check, so integer 1 equals real 1.0. A
  // Boolean is no number here: true does not equal 1.
  if (aNumeric && bNumeric) return numbersEqual(a, b);
  if (ta != tb) return false;
  switch (ta) {
    case ValueType::Null:
      return true;
    case ValueType::Boolean:
      return *a.asBool() == *b.asBool();
    case ValueType::String:
      return *a.asString() == *b.asString();
    case ValueType::Data:
      return *a.asData() == *b.asData();
    case ValueType::Date:
      return *a.asDate() == *b.asDate();
    case ValueType::Array: {
      ArrayRef x = a.asArray();
      ArrayRef y = b.asArray();
      // The same object is equal without a look inside. This also holds for an array containing
      // NaN, which would not equal a separate copy of itself.
      if (x == y) return true;
      if (x->count() != y->count()) return false;
      for (size_t i = 0; i < x->count(); ++i) {
        if (!(x->at(i) == y->at(i))) return false;
      }
      return true;
    }
    case ValueType::Dictionary: {
      DictionaryRef x = a.asDictionary();
      DictionaryRef y = b.asDictionary();
      if (x == y) return true;
      if (x->count() != y->count()) return false;
      bool equal = true;
      x->forEach([&](const std::string& k, const Value& v) {
        // With equal counts and unique keys, finding each key of `x` in `y` is enough; the order
        // of entries plays no part. Returning `equal` ends the walk at the first difference.
        const Value* other = y->find(k);
        equal = other && *other == v;
        return equal;
      });
      return equal;
    }
    default:
      return false;
  }
}

std::string Value::debugDescription() const {
  std::string out;
  describe(*this, out);
  return out;
}

// A shallow copy: the new array has its own element list, but nested containers are still shared
// with this one.
ArrayRef Array::copy(Mutability m) const { return Array::make(values(), m); }

// Built on count() and at() alone, so it works for each implementation of Array.
std::vector<Value> Array::values() const {
  std::vector<Value> out;
  out.reserve(count());
  for (size_t i = 0; i < count(); ++i) out.push_back(at(i));
  return out;
}

ArrayRef Array::make(Mutability m) {
  return std::make_shared<VectorArray>(std::vector<Value>{}, m);
}

ArrayRef Array::make(std::vector<Value> values, Mutability m) {
  return std::make_shared<VectorArray>(std::move(values), m);
}

Value Dictionary::get(std::string_view key) const {
  // A missing key reads as a default Value; use find() where absence must be told apart from a
  // stored value that looks the same.
  const Value* v = find(key);
  return v ? *v : Value();
}

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(count());
  forEach([&](const std::string& k, const Value&) {
    out.push_back(k);
    return true;
  });
  return out;
}

// Shallow, like Array::copy(), and keeps the order in which this dictionary's forEach() visits its
// entries.
DictionaryRef Dictionary::copy(Mutability m) const {
  auto out = std::make_shared<OrderedDictionary>(m);
  forEach([&](const std::string& k, const Value& v) {
    out->setUnchecked(k, v);
    return true;
  });
  return out;
}

DictionaryRef Dictionary::make(Mutability m) { return std::make_shared<OrderedDictionary>(m); }

DictionaryRef Dictionary::make(std::initializer_list<std::pair<std::string_view, Value>> entries,
                               Mutability m) {
  auto out = std::make_shared<OrderedDictionary>(m);
  // A repeated key keeps its first place and takes the last value: a=1, b=2, a=3 becomes a=3, b=2.
  for (const auto& [k, v] : entries) out->setUnchecked(k, v);
  return out;
}

Value makeArray(std::initializer_list<Value> values, Mutability m) {
  // The elements of an initializer list are const and cannot be moved out, so they are copied;
  // nested containers end up shared with the caller's values.
  return Value(Array::make(std::vector<Value>(values), m));
}

Value makeDictionary(std::initializer_list<std::pair<std::string_view, Value>> entries,
                     Mutability m) {
  return Value(Dictionary::make(entries, m));
}

// `method` is the bare selector text: "addObject:" gives "-[addObject:]: mutating method sent to
// immutable object".
void throwImmutable(const char* method) {
  throw Exception(kInternalInconsistencyException,
                  std::string("-[") + method + "]: mutating method sent to immutable object");
}

void throwRange(const char* method, size_t index, size_t count) {
  std::string bounds =
      count == 0 ? "for empty array" : "beyond bounds [0 .. " + std::to_string(count - 1) + "]";
  throw Exception(kRangeException,
                  std::string("-[") + method + "]: index " + std::to_string(index) + " " + bounds);
}

}  // namespace portico::base
