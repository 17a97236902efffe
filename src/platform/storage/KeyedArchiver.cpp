/*
 * Turns a graph of ArchiveObject nodes into keyed-archive bytes through a plist::BinaryWriter. Two
 * numberings run side by side: writer indexes, which name items given to the writer, and UIDs,
 * which are positions in slots_ and become the references inside the archive. The functions
 * encodeNode, encodeValue and encodeCodable call one another recursively and return UIDs, while
 * put records a writer index under a key in the innermost frame. A failure is remembered and
 * encoding goes on with UID 0 in place of the node, so callers learn of it from finishEncoding,
 * which must come last and outside encode functions.
 */
#include "platform/storage/KeyedArchiver.h"

#include "base/Exception.h"
#include "platform/storage/plist/BinaryPropertyList.h"
#include "platform/storage/plist/Errors.h"

namespace portico::platform {
namespace {

constexpr size_t kMaxDepth = 512;

// The archive node of an array or dictionary value, with the value's mutability.
ArchiveObject containerNode(const base::Value& value) {
  // The value must be an array or a dictionary: whatever is not an array is dereferenced as a
  // dictionary below.
  if (auto array = value.asArray()) {
    std::vector<ArchiveObject> elements;
    elements.reserve(array->count());
    for (const base::Value& e : *array) elements.emplace_back(e);
    return ArchiveObject::array(std::move(elements), array->isMutable()
                                                         ? base::Mutability::Mutable
                                                         : base::Mutability::Immutable);
  }
  auto dict = value.asDictionary();
  std::vector<std::string> keys;
  std::vector<ArchiveObject> elements;
  dict->forEach([&](const std::string& k, const base::Value& v) {
    keys.push_back(k);
    elements.emplace_back(v);
    return true;
  });
  return ArchiveObject::dictionary(
      std::move(keys), std::move(elements),
      dict->isMutable() ? base::Mutability::Mutable : base::Mutability::Immutable);
}

}  // namespace

KeyedArchiver::KeyedArchiver(const CodingRegistry& registry)
    : registry_(registry), writer_(std::make_unique<plist::BinaryWriter>()) {
  // UID 0 must be "$null", because the encode functions return 0 for a null node.
  slots_.push_back(writer_->addString("$null"));
  frames_.emplace_back();
}

KeyedArchiver::KeyedArchiver() : KeyedArchiver(CodingRegistry::empty()) {}

KeyedArchiver::~KeyedArchiver() = default;

// Keeps the first reason, so failures met while the rest is still being encoded do not replace it.
void KeyedArchiver::fail(std::string_view why) {
  if (!error_) error_ = plist::invalidValueError(why);
}

// Takes a writer index, not a UID; a reference has to go through addUid first. The frame is looked
// up anew at each call because frames_ grows and shrinks as nested objects are encoded.
void KeyedArchiver::put(std::string_view key, uint64_t writerIndex) {
  PORTICO_CHECK(!finished_);
  Frame& frame = frames_.back();
  frame.keys.push_back(writer_->addString(key));
  frame.values.push_back(writerIndex);
}

// Appends to $objects and returns the position as the UID. Right after construction slots_ holds
// one entry, so the first call makes its size 2 and returns 1.
uint64_t KeyedArchiver::newSlot(uint64_t writerIndex) {
  slots_.push_back(writerIndex);
  return slots_.size() - 1;
}

// Gives out a UID before the content exists, so that children can be encoded first or refer back
// to it. The caller must fill slots_[uid] with setDictionary afterwards.
uint64_t KeyedArchiver::reserveSlot() { return newSlot(writer_->reserve()); }

// Writes a class description once and finds it again by name alone, so the ancestors given at the
// first call also stand for later ones. For "NSMutableArray" with ancestors "NSArray" and
// "NSObject", $classes lists the three names in that order, the class itself first.
uint64_t KeyedArchiver::classUid(const std::string& name,
                                 const std::vector<std::string>& ancestors) {
  auto it = classes_.find(name);
  if (it != classes_.end()) return it->second;
  std::vector<uint64_t> chain{writer_->addString(name)};
  for (const std::string& a : ancestors) chain.push_back(writer_->addString(a));
  uint64_t uid = newSlot(
      writer_->addDictionary({writer_->addString("$classname"), writer_->addString("$classes")},
                             {writer_->addString(name), writer_->addArray(std::move(chain))}));
  classes_.emplace(name, uid);
  return uid;
}

// Nulls inside containers share this one NSNull object. A null stored directly under a key becomes
// UID 0 instead, because encodeNode returns 0 for it.
uint64_t KeyedArchiver::nullUid() {
  if (!nsNull_) {
    uint64_t uid = reserveSlot();
    uint64_t cls = classUid("NSNull", {"NSObject"});
    writer_->setDictionary(slots_[uid], {writer_->addString("$class")}, {writer_->addUid(cls)});
    nsNull_ = uid;
  }
  return *nsNull_;
}

// Returns the node's UID, adding entries to $objects as needed. A call for a field of $top starts
// at depth 0, so depth 512 is still accepted and 513 fails.
uint64_t KeyedArchiver::encodeNode(const ArchiveObject& node, size_t depth) {
  if (depth > kMaxDepth) {
    fail("nesting too deep");
    return 0;
  }
  // The elements of a non-empty container identify it; copies of a node share them.
  const void* shared = nullptr;
  // An empty container has no first element whose address could be taken, so an empty node skips
  // this lookup and gets a new entry at each encounter.
  if ((node.kind() == ArchiveObject::Kind::Array ||
       node.kind() == ArchiveObject::Kind::Dictionary) &&
      node.count() > 0) {
    shared = &node.at(0);
    auto known = nodes_.find(shared);
    if (known != nodes_.end()) return known->second.second;
  }
  switch (node.kind()) {
    case ArchiveObject::Kind::Null:
      return 0;
    case ArchiveObject::Kind::Value:
      return encodeValue(node.value(), depth);
    case ArchiveObject::Kind::Object:
      return encodeCodable(node.object(), depth);
    case ArchiveObject::Kind::Array: {
      uint64_t uid = reserveSlot();
      std::vector<uint64_t> refs;
      for (size_t i = 0; i < node.count(); ++i) {
        const ArchiveObject& e = node.at(i);
        refs.push_back(writer_->addUid(e.isNull() ? nullUid() : encodeNode(e, depth + 1)));
      }
      bool isMutable = node.mutability() == base::Mutability::Mutable;
      uint64_t cls = isMutable ? classUid("NSMutableArray", {"NSArray", "NSObject"})
                               : classUid("NSArray", {"NSObject"});
      // Encoding the elements may have grown slots_, so the reserved entry is reached by its index
      // here, not through a reference kept across the loop.
      writer_->setDictionary(slots_[uid],
                             {writer_->addString("NS.objects"), writer_->addString("$class")},
                             {writer_->addArray(std::move(refs)), writer_->addUid(cls)});
      // The stored copy shares ownership of the elements. Nodes made by containerNode are
      // temporaries, and without the copy a later container could reuse the address and be taken
      // for this one.
      if (shared != nullptr) nodes_.emplace(shared, std::make_pair(node, uid));
      return uid;
    }
    case ArchiveObject::Kind::Dictionary: {
      uint64_t uid = reserveSlot();
      std::vector<uint64_t> keys;
      std::vector<uint64_t> values;
      for (size_t i = 0; i < node.count(); ++i) {
        // Keys go through encodeValue, so a key and a value with the same text share one entry.
        keys.push_back(writer_->addUid(encodeValue(base::Value(node.keyAt(i)), depth + 1)));
        const ArchiveObject& e = node.at(i);
        values.push_back(writer_->addUid(e.isNull() ? nullUid() : encodeNode(e, depth + 1)));
      }
      bool isMutable = node.mutability() == base::Mutability::Mutable;
      uint64_t cls = isMutable ? classUid("NSMutableDictionary", {"NSDictionary", "NSObject"})
                               : classUid("NSDictionary", {"NSObject"});
      writer_->setDictionary(slots_[uid],
                             {writer_->addString("NS.keys"), writer_->addString("NS.objects"),
                              writer_->addString("$class")},
                             {writer_->addArray(std::move(keys)),
                              writer_->addArray(std::move(values)), writer_->addUid(cls)});
      if (shared != nullptr) nodes_.emplace(shared, std::make_pair(node, uid));
      return uid;
    }
  }
  return 0;
}

// Strings and containers are looked up before they are stored; booleans, numbers, data and dates
// get a new entry each time.
uint64_t KeyedArchiver::encodeValue(const base::Value& value, size_t depth) {
  if (depth > kMaxDepth) {
    fail("nesting too deep");
    return 0;
  }
  switch (value.type()) {
    case base::ValueType::Null:
      return 0;
    case base::ValueType::Boolean:
      return newSlot(writer_->addBool(*value.asBool()));
    case base::ValueType::Integer:
      return newSlot(writer_->addInteger(*value.asInteger()));
    case base::ValueType::Real:
      return newSlot(writer_->addReal(*value.asDouble()));
    case base::ValueType::String: {
      std::string_view s = *value.asString();
      auto it = strings_.find(s);
      if (it != strings_.end()) return it->second;
      uint64_t uid = newSlot(writer_->addString(s));
      strings_.emplace(s, uid);
      return uid;
    }
    case base::ValueType::Data:
      return newSlot(writer_->addData(*value.asData()));
    case base::ValueType::Date: {
      uint64_t uid = reserveSlot();
      uint64_t cls = classUid("NSDate", {"NSObject"});
      // NS.time counts seconds from the start of 2001, so a date exactly kSecondsFrom1970To2001
      // after 1970 is written as 0.
      writer_->setDictionary(
          slots_[uid], {writer_->addString("NS.time"), writer_->addString("$class")},
          {writer_->addReal(value.asDate()->secondsSince1970 - plist::kSecondsFrom1970To2001),
           writer_->addUid(cls)});
      return uid;
    }
    case base::ValueType::Array:
    case base::ValueType::Dictionary: {
      // containerNode builds a new element vector at each call, so nodes_ cannot recognize a value
      // met twice. The address of the value's own array or dictionary can.
      const void* identity = value.isArray() ? static_cast<const void*>(value.asArray().get())
                                             : value.asDictionary().get();
      if (auto known = values_.find(identity); known != values_.end()) {
        return known->second.second;
      }
      // The depth is passed on unchanged, because converting the value to a node adds no level of
      // nesting.
      uint64_t uid = encodeNode(containerNode(value), depth);
      values_.emplace(identity, std::make_pair(value, uid));
      return uid;
    }
  }
  return 0;
}

uint64_t KeyedArchiver::encodeCodable(const CodableRef& object, size_t depth) {
  auto known = objects_.find(object.get());
  if (known != objects_.end()) return known->second.second;
  std::string name = object->codingClassName();
  const CodingClass* c = registry_.find(name);
  if (c == nullptr || !c->encode) {
    fail("class \"" + name + "\" is not registered for archiving");
    return 0;
  }
  uint64_t uid = reserveSlot();
  // Recorded before the encode function runs, so an object that leads back to itself gets this UID
  // instead of recursing.
  objects_.emplace(object.get(), std::make_pair(object, uid));
  frames_.emplace_back();
  // Fields encoded by the object continue the nesting count of the path that led to it.
  size_t outerDepth = baseDepth_;
  // An object at depth 3 has its fields encoded at depth 4. The old value is restored afterwards
  // because the enclosing object may still have fields to encode.
  baseDepth_ = depth + 1;
  c->encode(*object, *this);
  baseDepth_ = outerDepth;
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  frame.keys.push_back(writer_->addString("$class"));
  frame.values.push_back(writer_->addUid(classUid(c->name, c->ancestors)));
  writer_->setDictionary(slots_[uid], std::move(frame.keys), std::move(frame.values));
  return uid;
}

void KeyedArchiver::encodeObject(std::string_view key, const ArchiveObject& object) {
  // The node is encoded before put is called: by then the frames of nested objects are popped and
  // the innermost frame is the caller's again.
  uint64_t uid = encodeNode(object, baseDepth_);
  put(key, writer_->addUid(uid));
}

// The text becomes an entry of $objects and the field holds its UID, unlike the numbers, booleans
// and bytes below, which are stored in the field itself.
void KeyedArchiver::encodeString(std::string_view key, std::string_view text) {
  encodeObject(key, base::Value(text));
}

// The bits are the sign-extended 64-bit form: -1 is passed as 0xFFFFFFFFFFFFFFFF with width k32.
void KeyedArchiver::encodeInt32(std::string_view key, int32_t value) {
  put(key, writer_->addInteger(base::Integer{static_cast<uint64_t>(static_cast<int64_t>(value)),
                                             false, base::IntegerWidth::k32}));
}

void KeyedArchiver::encodeInt64(std::string_view key, int64_t value) {
  put(key, writer_->addInteger(
               base::Integer{static_cast<uint64_t>(value), false, base::IntegerWidth::k64}));
}

void KeyedArchiver::encodeInteger(std::string_view key, const base::Integer& value) {
  put(key, writer_->addInteger(value));
}

void KeyedArchiver::encodeDouble(std::string_view key, double value) {
  put(key, writer_->addReal(value));
}

void KeyedArchiver::encodeFloat(std::string_view key, float value) {
  put(key, writer_->addFloat(value));
}

void KeyedArchiver::encodeBool(std::string_view key, bool value) {
  put(key, writer_->addBool(value));
}

void KeyedArchiver::encodeData(std::string_view key, std::span<const uint8_t> bytes) {
  put(key, writer_->addData(bytes));
}

base::Result<base::Bytes> KeyedArchiver::finishEncoding() {
  // More than one frame means that an object's encode function is still running and its fields are
  // incomplete.
  PORTICO_CHECK(!finished_ && frames_.size() == 1);
  finished_ = true;
  if (error_) return *error_;
  Frame& top = frames_.front();
  // slots_ is written in UID order, so position n of $objects is the entry that UID n refers to.
  uint64_t root = writer_->addDictionary(
      {writer_->addString("$version"), writer_->addString("$archiver"), writer_->addString("$top"),
       writer_->addString("$objects")},
      {writer_->addInteger(base::Integer{100000, false, base::IntegerWidth::k32}),
       writer_->addString("NSKeyedArchiver"),
       writer_->addDictionary(std::move(top.keys), std::move(top.values)),
       writer_->addArray(slots_)});
  return writer_->finish(root);
}

base::Result<base::Bytes> KeyedArchiver::archivedDataWithRootObject(
    const ArchiveObject& root, const CodingRegistry& registry) {
  KeyedArchiver archiver(registry);
  archiver.encodeObject("root", root);
  return archiver.finishEncoding();
}

base::Result<base::Bytes> KeyedArchiver::archivedDataWithRootObject(const ArchiveObject& root) {
  return archivedDataWithRootObject(root, CodingRegistry::empty());
}

}  // namespace portico::platform
