#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"

namespace portico::platform {

class KeyedArchiver;
class KeyedUnarchiver;

// An object of one of our classes that takes part in keyed archiving. Its class is registered in
// a CodingRegistry under codingClassName(). Thread rule: that of the implementing class.
class Codable {
 public:
  virtual ~Codable() = default;
  // The registry name of the object's class; the archive records it as "$classname", so it is
  // part of the format peers read.
  virtual std::string codingClassName() const = 0;
};
using CodableRef = std::shared_ptr<Codable>;

// One node of an archived object graph: null, a plain value (property-list types, whose
// containers hold only plain values and nulls), an object of a registered class, or an array or
// dictionary holding such nodes. Decoding gives a plain value wherever a container holds no
// object of a registered class. Copies share the nodes. Thread rule: as base::Value.
class ArchiveObject {
 public:
  enum class Kind : uint8_t { Null, Value, Object, Array, Dictionary };

  ArchiveObject() = default;
  ArchiveObject(base::Value value);  // a null value gives a null node
  ArchiveObject(CodableRef object);  // a null pointer gives a null node
  template <typename T>
  requires std::is_base_of_v<Codable, T> ArchiveObject(std::shared_ptr<T> object)
      : ArchiveObject(CodableRef(std::move(object))) {}

  static ArchiveObject array(std::vector<ArchiveObject> elements,
                             base::Mutability m = base::Mutability::Immutable);
  // `keys` and `elements` are parallel; a repeated key keeps its last element.
  static ArchiveObject dictionary(std::vector<std::string> keys,
                                  std::vector<ArchiveObject> elements,
                                  base::Mutability m = base::Mutability::Immutable);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  // The plain value; null for the other kinds.
  const base::Value& value() const { return value_; }
  // The object of a registered class; null for the other kinds.
  const CodableRef& object() const { return object_; }
  template <typename T>
  std::shared_ptr<T> objectAs() const {
    return std::dynamic_pointer_cast<T>(object_);
  }

  // Array and dictionary nodes: their elements (empty for other kinds), keys (dictionaries
  // only) and mutability.
  size_t count() const { return elements_ ? elements_->size() : 0; }
  const ArchiveObject& at(size_t index) const { return (*elements_)[index]; }
  const std::string& keyAt(size_t index) const { return (*keys_)[index]; }
  const ArchiveObject* find(std::string_view key) const;
  base::Mutability mutability() const { return mutability_; }

 private:
  Kind kind_ = Kind::Null;
  base::Value value_;
  CodableRef object_;
  std::shared_ptr<std::vector<ArchiveObject>> elements_;
  std::shared_ptr<std::vector<std::string>> keys_;
  base::Mutability mutability_ = base::Mutability::Immutable;
};

// How one of our classes is archived: its name, its ancestors (nearest first, normally ending in
// "NSObject"; together they form the archive's "$classes" chain), and its coding functions.
struct CodingClass {
  std::string name;
  std::vector<std::string> ancestors;
  // Writes the object's fields with the archiver's encode calls. `object` is of this class.
  std::function<void(const Codable& object, KeyedArchiver& archiver)> encode;
  // Makes a new object from the unarchiver's decode calls; null when it cannot.
  std::function<CodableRef(KeyedUnarchiver& unarchiver)> decode;

  // The entry of a class T with `void encodeWithCoder(KeyedArchiver&) const` and
  // `static std::shared_ptr<T> initWithCoder(KeyedUnarchiver&)`.
  template <typename T>
  static CodingClass of(std::string name, std::vector<std::string> ancestors = {"NSObject"}) {
    return CodingClass{
        std::move(name), std::move(ancestors),
        [](const Codable& o, KeyedArchiver& a) { static_cast<const T&>(o).encodeWithCoder(a); },
        [](KeyedUnarchiver& u) -> CodableRef { return T::initWithCoder(u); }};
  }
};

// The classes an archiver can write and an unarchiver can make, by name. Each module keeps one
// registration list; an unarchiver additionally limits itself to an allow-list. Fill before use,
// then read from any thread.
class CodingRegistry {
 public:
  // Adds `c`, replacing a class of the same name.
  void add(CodingClass c);
  // The class registered as `name`, or null.
  const CodingClass* find(std::string_view name) const;
  // A registry without classes, for archives of plain values.
  static const CodingRegistry& empty();

 private:
  std::map<std::string, CodingClass, std::less<>> classes_;
};

}  // namespace portico::platform
