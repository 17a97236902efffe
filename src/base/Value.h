#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace portico::base {

class Array;
class Dictionary;
class Value;
class ValueStorage;

// Arrays and dictionaries are reference types: copying a Value that holds one shares the container.
using ArrayRef = std::shared_ptr<Array>;
using DictionaryRef = std::shared_ptr<Dictionary>;
using Bytes = std::vector<uint8_t>;

// A point in time, in seconds since 1970-01-01 00:00:00 UTC.
struct Date {
  double secondsSince1970 = 0;
  auto operator<=>(const Date&) const = default;
};

// The width an integer was written with. Some archive readers care whether a number was stored as
// a 32-bit or a 64-bit integer, so the width travels with the value through copies.
enum class IntegerWidth : uint8_t { k32, k64 };

struct Integer {
  uint64_t bits = 0;        // two's-complement bits of the value
  bool isUnsigned = false;  // true when the value is an unsigned 64-bit quantity
  IntegerWidth width = IntegerWidth::k64;

  int64_t asSigned() const { return static_cast<int64_t>(bits); }
  // True when the value is negative (only possible for signed integers).
  bool isNegative() const { return !isUnsigned && asSigned() < 0; }
};

enum class ValueType : uint8_t {
  Null,
  Boolean,
  Integer,
  Real,
  String,
  Data,
  Date,
  Array,
  Dictionary
};

enum class Mutability : uint8_t { Immutable, Mutable };

// An immutable text that several values share: a long text's storage, so that a text handed out
// again is not copied again. Held through TextRef. Thread rule: thread-safe (the
// count is atomic; the text never changes).
class SharedText {
 public:
  // A new text with one reference, copied from `n` bytes at `s`. Throws std::bad_alloc.
  static SharedText* make(const char* s, size_t n);
  // A new text with one reference, taking `s` over. Throws std::bad_alloc.
  static SharedText* make(std::string&& s);
  const std::string& text() const { return text_; }
  void retain() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(this);
  }

 private:
  SharedText(const char* s, size_t n) : text_(s, n) {}
  explicit SharedText(std::string&& s) noexcept : text_(std::move(s)) {}
  static void destroy(const SharedText* text);

  mutable std::atomic<uint32_t> refs_{1};
  std::string text_;
};

// One reference to a SharedText (or none).
class TextRef {
 public:
  TextRef() = default;
  // Adopts the reference that `text` carries (as SharedText::make returns it).
  explicit TextRef(SharedText* text) : text_(text) {}
  TextRef(const TextRef& o) : text_(o.text_) {
    if (text_ != nullptr) text_->retain();
  }
  TextRef(TextRef&& o) noexcept : text_(o.text_) { o.text_ = nullptr; }
  TextRef& operator=(TextRef o) noexcept {
    std::swap(text_, o.text_);
    return *this;
  }
  ~TextRef() {
    if (text_ != nullptr) text_->release();
  }
  explicit operator bool() const { return text_ != nullptr; }
  const std::string& text() const { return text_->text(); }
  // The text held, without a reference of its own.
  SharedText* get() const { return text_; }

 private:
  SharedText* text_ = nullptr;
};

// The one value currency of the system: property lists, JSON, keyed archives, user defaults,
// pasteboards and plug-in arguments. Scalars are held by value; data is shared and immutable;
// arrays and dictionaries are shared references. A value takes 24 bytes: texts of up to 22 bytes
// are held inside it, longer ones shared (SharedText). Codecs that build values in memory of their
// own reach further kinds of storage through base/ValueStorage.h. Thread rule: a Value is as
// thread-safe as an int; the containers it refers to are not synchronised.
class Value {
 public:
  Value() noexcept = default;  // null
  // A copy never borrows: it holds its own reference to whatever it refers to (see
  // base/ValueStorage.h for values that borrow), so it may outlive the value it was copied from.
  Value(const Value& other) {
    if (other.kind_ <= Kind::String || other.kind_ == Kind::Date) {
      std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
    } else {
      copyFrom(other);
    }
  }
  // The moved-from value is null.
  Value(Value&& other) noexcept { takeFrom(other); }
  Value& operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      // What this value held goes last: `other` may live inside it.
      Value old(std::move(*this));
      takeFrom(other);
    }
    return *this;
  }
  ~Value() { release(); }
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept { emplace<bool>(Kind::Boolean, b); }
  Value(int i) noexcept
      : Value(Integer{static_cast<uint64_t>(static_cast<int64_t>(i)), false, IntegerWidth::k32}) {}
  Value(unsigned u) noexcept : Value(Integer{u, false, IntegerWidth::k32}) {}
  Value(long i) noexcept : Value(Integer{static_cast<uint64_t>(i), false, IntegerWidth::k64}) {}
  Value(long long i) noexcept
      : Value(Integer{static_cast<uint64_t>(i), false, IntegerWidth::k64}) {}
  Value(unsigned long u) noexcept : Value(Integer{u, true, IntegerWidth::k64}) {}
  Value(unsigned long long u) noexcept : Value(Integer{u, true, IntegerWidth::k64}) {}
  Value(Integer i) noexcept { emplace<Integer>(Kind::Integer, i); }
  Value(double d) noexcept { emplace<double>(Kind::Real, d); }
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(std::string s);
  Value(std::string_view s) { setText(s.data(), s.size()); }
  // A text made in place from `n` bytes at `s`.
  Value(std::in_place_type_t<std::string>, const char* s, size_t n) { setText(s, n); }
  Value(Bytes data);
  Value(Date d) noexcept { emplace<Date>(Kind::Date, d); }
  Value(ArrayRef a) noexcept {  // a null pointer makes a null value
    if (a) emplace<ArrayRef>(Kind::Array, std::move(a));
  }
  Value(DictionaryRef d) noexcept {  // a null pointer makes a null value
    if (d) emplace<DictionaryRef>(Kind::Dictionary, std::move(d));
  }

  // The longest text a value holds inside itself.
  static constexpr size_t kInlineText = 22;

  static Value integer(int64_t v, IntegerWidth w = IntegerWidth::k64) {
    return Value(Integer{static_cast<uint64_t>(v), false, w});
  }
  static Value unsignedInteger(uint64_t v) { return Value(Integer{v, true, IntegerWidth::k64}); }
  static Value data(const void* bytes, size_t length);

  ValueType type() const {
    // Every kind of text is a string.
    return kind_ <= Kind::Dictionary ? static_cast<ValueType>(kind_) : ValueType::String;
  }
  bool isNull() const { return type() == ValueType::Null; }
  bool isBool() const { return type() == ValueType::Boolean; }
  bool isInteger() const { return type() == ValueType::Integer; }
  bool isReal() const { return type() == ValueType::Real; }
  // Booleans, integers and reals are numbers.
  bool isNumber() const { return isBool() || isInteger() || isReal(); }
  bool isString() const { return type() == ValueType::String; }
  bool isData() const { return type() == ValueType::Data; }
  bool isDate() const { return type() == ValueType::Date; }
  bool isArray() const { return type() == ValueType::Array; }
  bool isDictionary() const { return type() == ValueType::Dictionary; }

  // Typed accessors: empty (or null) on the wrong type, never a conversion.
  std::optional<bool> asBool() const {
    if (kind_ == Kind::Boolean) return *part<bool>();
    return std::nullopt;
  }
  const Integer* asInteger() const { return kind_ == Kind::Integer ? part<Integer>() : nullptr; }
  // The integer as signed 64; empty for non-integers and unsigned values above INT64_MAX.
  std::optional<int64_t> asInt64() const;
  // The integer as unsigned 64; empty for non-integers and negative values.
  std::optional<uint64_t> asUInt64() const;
  std::optional<double> asDouble() const {  // reals only
    if (kind_ == Kind::Real) return *part<double>();
    return std::nullopt;
  }
  // The text; valid while this value holds it.
  std::optional<std::string_view> asString() const {
    switch (kind_) {
      case Kind::String:
        return std::string_view(reinterpret_cast<const char*>(payload_), textSize_);
      case Kind::SharedText:
        return std::string_view(part<TextRef>()->text());
      case Kind::StoredText:
        return std::string_view(part<StoredText>()->data, part<StoredText>()->size);
      default:
        return std::nullopt;
    }
  }
  const Bytes* asData() const;
  std::optional<Date> asDate() const;
  ArrayRef asArray() const;
  DictionaryRef asDictionary() const;
  // The container without taking a reference to it (null on the wrong type): valid while this
  // value holds it. For code that walks values it does not keep, such as encoders.
  const Array* peekArray() const {
    return kind_ == Kind::Array ? part<ArrayRef>()->get() : nullptr;
  }
  const Dictionary* peekDictionary() const {
    return kind_ == Kind::Dictionary ? part<DictionaryRef>()->get() : nullptr;
  }

  // Message-style conversions: a number converts by value, a text by its leading number (as the
  // platform's text classes read "12abc" as 12); anything else, null included, gives 0 / false.
  int64_t intValue() const;
  double doubleValue() const;
  bool boolValue() const;  // a text is true when it starts with Y, y, T, t or a non-zero digit

  // A copy that shares nothing mutable: containers are copied at every depth with the given
  // mutability. Scalars copy as they are.
  Value deepCopy(Mutability m) const;

  // Deep equality. Integers and reals compare by numeric value; booleans equal only booleans;
  // integer width does not take part.
  friend bool operator==(const Value& a, const Value& b);

  // A readable rendering for logs and test failures (not a serialization format).
  std::string debugDescription() const;

 private:
  friend class ValueStorage;

  // The kinds of value; the first nine are the ValueTypes, in their order.
  enum class Kind : uint8_t {
    Null,
    Boolean,
    Integer,
    Real,
    String,  // a text of up to kInlineText bytes, in the payload
    Data,
    Date,
    Array,
    Dictionary,
    SharedText,  // a TextRef
    StoredText,  // a borrowed text (ValueStorage::borrowedText)
  };
  struct StoredText {
    const char* data;
    size_t size;
  };
  using DataRef = std::shared_ptr<const Bytes>;

  template <typename T>
  T* part() noexcept {
    static_assert(sizeof(T) <= kInlineText && alignof(T) <= 8);
    return std::launder(reinterpret_cast<T*>(payload_));
  }
  template <typename T>
  const T* part() const noexcept {
    return std::launder(reinterpret_cast<const T*>(payload_));
  }
  template <typename T, typename... Args>
  void emplace(Kind kind, Args&&... args) {
    static_assert(sizeof(T) <= kInlineText && alignof(T) <= 8);
    new (payload_) T(std::forward<Args>(args)...);
    kind_ = kind;
  }
  // Makes this (null) value the text of `n` bytes at `s`. Throws std::bad_alloc.
  void setText(const char* s, size_t n);
  // Makes this (null) value a copy of `other`, which holds a part with a count or a borrowed text.
  void copyFrom(const Value& other);
  // Takes `other`'s parts over, leaving it null; this value holds nothing.
  void takeFrom(Value& other) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
    other.kind_ = Kind::Null;
  }
  // Ends what this value holds; it is then null.
  void release() noexcept {
    switch (kind_) {
      case Kind::Data:
        part<DataRef>()->~DataRef();
        break;
      case Kind::Array:
        part<ArrayRef>()->~ArrayRef();
        break;
      case Kind::Dictionary:
        part<DictionaryRef>()->~DictionaryRef();
        break;
      case Kind::SharedText:
        part<TextRef>()->~TextRef();
        break;
      default:
        break;
    }
    kind_ = Kind::Null;
  }

  alignas(8) unsigned char payload_[kInlineText];
  uint8_t textSize_ = 0;  // of a String kept in the payload
  Kind kind_ = Kind::Null;
};
static_assert(sizeof(Value) == 24);

// An ordered sequence of values. Implementations: the default vector-backed array (Array::make)
// and the JSON codec's own containers. Mutating an immutable array throws Exception
// (kInternalInconsistencyException); an index past the end throws Exception (kRangeException).
class Array {
 public:
  virtual ~Array() = default;

  virtual size_t count() const = 0;
  virtual const Value& at(size_t index) const = 0;
  virtual bool isMutable() const = 0;
  virtual void append(Value v) = 0;
  virtual void insert(size_t index, Value v) = 0;  // index may equal count()
  virtual void removeAt(size_t index) = 0;
  virtual void replace(size_t index, Value v) = 0;
  virtual void removeAll() = 0;

  bool empty() const { return count() == 0; }
  // A new default array holding the same elements (shallow), with the given mutability.
  ArrayRef copy(Mutability m) const;
  std::vector<Value> values() const;

  class Iterator {
   public:
    Iterator(const Array* a, size_t i) : a_(a), i_(i) {}
    const Value& operator*() const { return a_->at(i_); }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    const Array* a_;
    size_t i_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, count()); }

  static ArrayRef make(Mutability m = Mutability::Mutable);
  static ArrayRef make(std::vector<Value> values, Mutability m = Mutability::Mutable);

 private:
  friend class ValueStorage;
  // See ValueStorage::documentOwner.
  virtual std::shared_ptr<const void> documentOwner() const { return nullptr; }
};

// A text-keyed map. Implementations: the default dictionary (Dictionary::make) keeps insertion
// order with hashed lookup; the JSON codec supplies its own. Setting an existing key replaces its
// value in place. Mutating an immutable dictionary throws Exception
// (kInternalInconsistencyException).
class Dictionary {
 public:
  virtual ~Dictionary() = default;

  virtual size_t count() const = 0;
  // The value under `key`, or null when absent. The pointer is valid until the next mutation.
  virtual const Value* find(std::string_view key) const = 0;
  virtual bool isMutable() const = 0;
  virtual void set(std::string_view key, Value v) = 0;
  virtual void remove(std::string_view key) = 0;
  virtual void removeAll() = 0;
  // Visits every entry in the dictionary's order until `fn` returns false. `fn` must not mutate
  // the dictionary.
  virtual void forEach(
      const std::function<bool(const std::string& key, const Value& v)>& fn) const = 0;

  bool empty() const { return count() == 0; }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The value under `key`, or a null value when absent.
  Value get(std::string_view key) const;
  std::vector<std::string> keys() const;
  // A new default dictionary holding the same entries (shallow), with the given mutability.
  DictionaryRef copy(Mutability m) const;

  static DictionaryRef make(Mutability m = Mutability::Mutable);
  static DictionaryRef make(std::initializer_list<std::pair<std::string_view, Value>> entries,
                            Mutability m = Mutability::Mutable);

 private:
  friend class ValueStorage;
  // See ValueStorage::documentOwner.
  virtual std::shared_ptr<const void> documentOwner() const { return nullptr; }
};

// Shorthands for building values in code and tests.
Value makeArray(std::initializer_list<Value> values, Mutability m = Mutability::Mutable);
Value makeDictionary(std::initializer_list<std::pair<std::string_view, Value>> entries,
                     Mutability m = Mutability::Mutable);

// Throws the exception the system raises for mutating an immutable container; for implementations.
[[noreturn]] void throwImmutable(const char* method);
// Throws the exception the system raises for an index past the end; for implementations.
[[noreturn]] void throwRange(const char* method, size_t index, size_t count);

}  // namespace portico::base
