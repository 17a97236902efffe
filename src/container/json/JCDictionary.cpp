#include "container/json/JCDictionary.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "base/BlockPool.h"
#include "base/Exception.h"
#include "base/ValueStorage.h"
#include "container/json/JCDocument.h"
#include "container/json/JCTrailingAllocator.h"

namespace portico::container::json {
namespace {

using base::Value;

constexpr const char* kDictionaryClassName = "JCDictionary";

constexpr size_t kCapacityTable[40] = {
    0,        3,        7,        13,       23,        41,        71,        127,
    191,      251,      383,      631,      1087,      1723,      2803,      4523,
    7351,     11959,    19447,    31231,    50683,     81919,     132607,    214519,
    346607,   561109,   907759,   1468927,  2376191,   3845119,   6221311,   10066421,
    16287743, 26354171, 42641881, 68996069, 111638519, 180634607, 292272623, 472907251};

}  // namespace

uint64_t stringHash(std::string_view s) {
  uint64_t h = kStringHashSeed;
  for (unsigned char c : s) h = h * 33 + c;
  return h;
}

namespace {

// The capacity rule for counts whose target fits in a table of int arithmetic.
constexpr size_t capacityForSmallCount(size_t count) {
  const size_t wanted = (count * 133 + 50) / 100;
  size_t i = 0;
  while (kCapacityTable[i] < wanted) ++i;
  return kCapacityTable[i];
}

// Decoded objects mostly have few pairs: their capacities without a search.
constexpr auto kSmallCapacities = [] {
  std::array<uint8_t, 65> capacities{};
  for (size_t count = 0; count < capacities.size(); ++count) {
    capacities[count] = static_cast<uint8_t>(capacityForSmallCount(count));
  }
  return capacities;
}();

}  // namespace

std::optional<size_t> JCDictionary::capacityForCount(size_t count) {
  if (count < kSmallCapacities.size()) return kSmallCapacities[count];
  // round(count * 1.33), half away from zero; exact in double for every count a table can hold.
  // Up to a million pairs the integer form gives the same numbers without the call.
  size_t wanted;
  if (count <= 1000000) {
    wanted = (count * 133 + 50) / 100;
  } else {
    double target = std::round(static_cast<double>(count) * 1.33);
    if (target > static_cast<double>(kCapacityTable[39])) return std::nullopt;
    wanted = static_cast<size_t>(target);
  }
  size_t low = 0;
  size_t high = 39;
  while (low < high) {
    size_t mid = (low + high) / 2;
    if (kCapacityTable[mid] < wanted) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return kCapacityTable[low];
}

namespace {

// An immutable empty dictionary never changes, so every decoded one can be the same. It lives as
// long as the program, so a document refers to it without a count, like to its own ones.
const std::shared_ptr<JCDictionary>& sharedEmptyDictionary() {
  static const std::shared_ptr<JCDictionary>* const empty = new std::shared_ptr<JCDictionary>(
      std::make_shared<JCDictionary>(JCDictionary::PrivateTag{}, nullptr, 0, false));
  return *empty;
}

}  // namespace

std::shared_ptr<JCDictionary> JCDictionary::JCDictionaryCreate(const JCPendingKey* keys,
                                                               const uint64_t* keyHashes,
                                                               Value* objects, size_t count,
                                                               bool mutableCollection,
                                                               JCDocument* document) {
  if (document != nullptr && !mutableCollection) {
    return std::shared_ptr<JCDictionary>(
        std::shared_ptr<JCDictionary>(),
        JCDictionaryCreateInDocument(keys, keyHashes, objects, count, document));
  }
  if (count == 0 && !mutableCollection) return sharedEmptyDictionary();
  std::optional<size_t> capacity = capacityForCount(count);
  if (!capacity) return nullptr;
  void* storage = nullptr;
  auto dictionary = std::allocate_shared<JCDictionary>(
      JCTrailingAllocator<JCDictionary>(tableBytes(*capacity), &storage), PrivateTag{}, storage,
      *capacity, false);
  size_t i = 0;
  try {
    dictionary->relocatePairs(keys, keyHashes, objects, count, false, &i);
  } catch (...) {
    // Out of memory for a key: the objects taken so far go with the dictionary; their places
    // get null values, so the caller can release every place as before.
    for (size_t j = 0; j < i; ++j) new (&objects[j]) Value();
    throw;
  }
  dictionary->mutations_ = mutableCollection ? 1 : 0;
  return dictionary;
}

JCDictionary* JCDictionary::JCDictionaryCreateInDocument(const JCPendingKey* keys,
                                                         const uint64_t* keyHashes, Value* objects,
                                                         size_t count, JCDocument* document) {
  if (count == 0) return sharedEmptyDictionary().get();
  std::optional<size_t> capacity = capacityForCount(count);
  if (!capacity) return nullptr;
  const size_t offset = JCDocument::roomOffset(sizeof(JCDictionary));
  char* at = static_cast<char*>(document->allocate(offset + tableBytes(*capacity)));
  auto* dictionary = new (at) JCDictionary(PrivateTag{}, at + offset, *capacity, false);
  dictionary->document_ = document;
  size_t i = 0;
  bool plain;
  try {
    plain = dictionary->relocatePairs(keys, keyHashes, objects, count, true, &i);
  } catch (...) {
    for (size_t j = 0; j < i; ++j) new (&objects[j]) Value();
    document->adopt(dictionary);
    throw;
  }
  // Members with nothing to release (numbers, short texts, the document's own containers) need
  // no destruction when the document goes; the keys are the document's.
  if (!plain) document->adopt(dictionary);
  return dictionary;
}

JCDictionary::JCDictionary(PrivateTag, void* const& storage, size_t capacity,
                           bool mutableCollection)
    : mutations_(mutableCollection ? 1 : 0) {
  allocateTable(capacity, storage);
}

JCDictionary::~JCDictionary() { freeTable(); }

void JCDictionary::allocateTable(size_t capacity, void* storage) {
  capacity_ = capacity;
  count_ = 0;
  tableInline_ = storage != nullptr;
  if (capacity == 0) {
    entry_ = nullptr;
    used_ = nullptr;
    return;
  }
  // One block: the entries (constructed only while occupied), then one occupancy byte per slot.
  void* block = storage ? storage : ::operator new(tableBytes(capacity));
  entry_ = static_cast<JCHashTableEntry*>(block);
  used_ = reinterpret_cast<uint8_t*>(entry_ + capacity);
  std::memset(used_, 0, capacity);
}

void JCDictionary::freeTable() {
  if (document_ != nullptr) {
    // The keys are the document's, and only the objects marked have anything to release.
    for (size_t i = 0; i < capacity_; ++i) {
      if (used_[i] & kSlotReleases) JCDocument::endMember(&entry_[i].object);
    }
  } else {
    for (size_t i = 0; i < capacity_; ++i) {
      if (used_[i]) {
        releaseKey(entry_[i].key);
        endObject(&entry_[i].object);
      }
    }
  }
  if (!tableInline_) ::operator delete(entry_);
  entry_ = nullptr;
  used_ = nullptr;
}

void JCDictionary::checkMutable(const char* selector) const {
  if (mutations_ == 0) {
    throw base::Exception(base::kInternalInconsistencyException,
                          std::string("*** -[") + kDictionaryClassName + " " + selector +
                              "]: mutating method sent to immutable object");
  }
}

void JCDictionary::mutated() { mutations_ = mutations_ == UINT64_MAX ? 1 : mutations_ + 1; }

const std::string* JCDictionary::newOwnedKey(std::string_view key) {
  void* block = base::allocatePoolBlock(sizeof(std::string));
  try {
    return new (block) std::string(key);
  } catch (...) {
    base::freePoolBlock(block, sizeof(std::string));
    throw;
  }
}

void JCDictionary::endObject(Value* object) noexcept {
  if (document_ != nullptr) {
    JCDocument::endMember(object);
  } else {
    object->~Value();
  }
}

void JCDictionary::releaseKey(const JCKey& key) noexcept {
  if (document_ != nullptr) return;  // the document's
  key.text_->~basic_string();
  base::freePoolBlock(const_cast<std::string*>(key.text_), sizeof(std::string));
}

template <typename PlaceKey, typename PlaceObject>
inline void JCDictionary::addPair(uint64_t keyHash, std::string_view key, const PlaceKey& placeKey,
                                  const PlaceObject& placeObject) {
  PORTICO_CHECK(count_ < capacity_);
  size_t slot = keyHash % capacity_;
  for (size_t i = 0; i < capacity_; ++i) {
    if (used_[slot] && entry_[slot].keyHash == keyHash && entry_[slot].key.text() == key) {
      removeObjectWithEntry(slot);
    }
    if (!used_[slot]) {
      JCHashTableEntry* entry = &entry_[slot];
      entry->keyHash = keyHash;
      entry->key.text_ = placeKey();
      placeObject(&entry->object);
      used_[slot] = 1;
      ++count_;
      return;
    }
    if (++slot == capacity_) slot = 0;
  }
  // No free slot within capacity probes: the pair is dropped (cannot happen below full load).
  placeObject(nullptr);
}

namespace {

// The slots the pairs of recently filled tables took, by the sequence of their key hashes: the
// objects of a document are mostly of a few shapes (the same keys in the same order), and pairs
// with the same hashes in the same order take the same slots of an empty table of the same size
// (when no two of them have equal hashes, so that none replaces another). A table of such a shape
// is then filled without probing. Kept per thread, so that the documents one thread decodes one
// after another share it.
struct JCLayoutMemo {
  static constexpr size_t kMaxPairs = 32;
  static constexpr size_t kShapes = 8;
  struct Shape {
    size_t count = 0;  // 0: none yet
    uint64_t hashes[kMaxPairs];
    uint8_t slots[kMaxPairs];  // every table for up to kMaxPairs pairs has fewer than 256 slots
  };
  Shape shapes[kShapes];

  static Shape& shapeFor(const uint64_t* hashes, size_t count);
};
static_assert(JCLayoutMemo::kMaxPairs * 133 / 100 + 1 < 256);

// Per thread, so that decoding on any thread reuses its own layouts without a lock.
thread_local JCLayoutMemo layoutMemo;

JCLayoutMemo::Shape& JCLayoutMemo::shapeFor(const uint64_t* hashes, size_t count) {
  return layoutMemo.shapes[(hashes[0] ^ (hashes[count - 1] >> 7) ^ count) % kShapes];
}

}  // namespace

bool JCDictionary::relocatePairs(const JCPendingKey* keys, const uint64_t* keyHashes,
                                 Value* objects, size_t count, bool documentKeys, size_t* done) {
  // The table's fields are kept in locals: the stores into the table could otherwise be taken to
  // change them.
  JCHashTableEntry* const entries = entry_;
  uint8_t* const used = used_;
  const size_t capacity = capacity_;
  size_t filled = count_;
  bool plain = true;
  size_t i = 0;
  const auto place = [&](size_t slot) {
    JCHashTableEntry* entry = &entries[slot];
    entry->key.text_ = documentKeys ? keys[i].text : newOwnedKey(keys[i].bytes);
    entry->keyHash = keyHashes[i];
    const bool releases = documentKeys ? !JCDocument::memberHoldsNothingToRelease(objects[i])
                                       : !base::ValueStorage::holdsNothingToRelease(objects[i]);
    plain = plain && !releases;
    base::ValueStorage::relocate(&entry->object, &objects[i], 1);
    used[slot] = kSlotUsed | (releases ? kSlotReleases : 0);
    ++filled;
  };
  JCLayoutMemo::Shape* shape = nullptr;
  if (filled == 0 && count != 0 && count <= JCLayoutMemo::kMaxPairs) {
    shape = &JCLayoutMemo::shapeFor(keyHashes, count);
    if (shape->count == count && std::memcmp(shape->hashes, keyHashes, count * 8) == 0) {
      try {
        for (; i < count; ++i) {
          PORTICO_CHECK(!documentKeys || keys[i].text != nullptr);
          place(shape->slots[i]);
        }
      } catch (...) {
        count_ = filled;
        *done = i;
        throw;
      }
      count_ = filled;
      *done = i;
      return plain;
    }
  }
  uint8_t slots[JCLayoutMemo::kMaxPairs];
  bool equalHashes = false;  // two pairs with equal hashes met: the shape is not remembered
  try {
    for (; i < count; ++i) {
      const uint64_t keyHash = keyHashes[i];
      PORTICO_CHECK(!documentKeys || keys[i].text != nullptr);
      PORTICO_CHECK(filled < capacity);
      // Probe up to `capacity` slots for a free one, removing the pair of an equal key on the way
      // (a repeated key keeps its last object).
      size_t slot = keyHash % capacity;
      size_t probes = 0;
      while (used[slot]) {
        if (entries[slot].keyHash == keyHash) {
          equalHashes = true;
          if (entries[slot].key.text() == keys[i].bytes) {
            count_ = filled;
            removeObjectWithEntry(slot);
            filled = count_;
            if (!used[slot]) break;
          }
        }
        if (++probes == capacity) break;
        if (++slot == capacity) slot = 0;
      }
      if (used[slot]) {
        // No free slot within capacity probes: the pair is dropped (cannot happen below full
        // load).
        endObject(&objects[i]);
        equalHashes = true;
        continue;
      }
      if (shape != nullptr) slots[i] = static_cast<uint8_t>(slot);
      place(slot);
    }
  } catch (...) {
    count_ = filled;
    *done = i;
    throw;
  }
  count_ = filled;
  *done = i;
  if (shape != nullptr && !equalHashes) {
    shape->count = count;
    std::memcpy(shape->hashes, keyHashes, count * 8);
    std::memcpy(shape->slots, slots, count);
  }
  return plain;
}

void JCDictionary::removeObjectWithEntry(size_t removed) {
  releaseKey(entry_[removed].key);
  endObject(&entry_[removed].object);
  used_[removed] = 0;
  --count_;
  // Back-shift: re-home every pair of the run after the hole so each stays reachable from its
  // home slot without deleted markers. Every slot from a pair's home up to the pair is occupied,
  // so the first free slot probing from its home is the hole when the hole lies on that path,
  // and otherwise the pair's own slot.
  size_t hole = removed;
  for (size_t i = 0; i < capacity_; ++i) {
    size_t slot = (removed + 1 + i) % capacity_;
    if (!used_[slot]) break;
    size_t home = entry_[slot].keyHash % capacity_;
    size_t distanceToHole = (hole + capacity_ - home) % capacity_;
    size_t distanceToSlot = (slot + capacity_ - home) % capacity_;
    if (distanceToHole < distanceToSlot) {
      new (&entry_[hole]) JCHashTableEntry(std::move(entry_[slot]));
      used_[hole] = used_[slot];  // its marks go with it
      entry_[slot].~JCHashTableEntry();
      used_[slot] = 0;
      hole = slot;
    }
  }
}

size_t JCDictionary::entryForKey(std::string_view key, uint64_t keyHash) const {
  if (capacity_ == 0) return capacity_;
  size_t slot = keyHash % capacity_;
  for (size_t i = 0; i < capacity_; ++i) {
    if (!used_[slot]) return capacity_;
    if (entry_[slot].keyHash == keyHash && entry_[slot].key.text() == key) return slot;
    if (++slot == capacity_) slot = 0;
  }
  return capacity_;
}

const Value* JCDictionary::find(std::string_view key) const {
  if (capacity_ == 0) return nullptr;
  size_t slot = entryForKey(key, stringHash(key));
  return slot == capacity_ ? nullptr : &entry_[slot].object;
}

void JCDictionary::resizeIfNecessary() {
  std::optional<size_t> wanted = capacityForCount(count_ + 1);
  if (!wanted) {
    throw base::Exception("NSMallocException", "Unable to allocate memory for hash table.");
  }
  if (*wanted <= capacity_) return;
  JCHashTableEntry* oldEntry = entry_;
  uint8_t* oldUsed = used_;
  size_t oldCapacity = capacity_;
  size_t oldCount = count_;
  bool oldInline = tableInline_;
  allocateTable(*wanted, nullptr);
  for (size_t i = 0; i < oldCapacity; ++i) {
    if (!oldUsed[i]) continue;
    // The pair moves as it is: its key text and its object (which ends in the old table).
    const std::string* text = oldEntry[i].key.text_;
    addPair(
        oldEntry[i].keyHash, *text, [text] { return text; },
        [&](Value* storage) {
          if (storage != nullptr) {
            base::ValueStorage::relocate(storage, &oldEntry[i].object, 1);
          } else {
            oldEntry[i].object.~Value();  // cannot happen: the new table is larger
          }
        });
  }
  if (!oldInline) ::operator delete(oldEntry);
  PORTICO_CHECK(count_ == oldCount);
}

void JCDictionary::set(std::string_view key, Value v) {
  checkMutable("setObject:forKey:");
  resizeIfNecessary();
  // A copy first: `key` may view a key of this table, which adding may remove.
  const std::string* text = newOwnedKey(key);
  bool placed = false;
  addPair(
      stringHash(key), *text,
      [&] {
        placed = true;
        return text;
      },
      [&v](Value* storage) {
        if (storage != nullptr) new (storage) Value(std::move(v));
      });
  if (!placed) {
    JCKey dropped;
    dropped.text_ = text;
    releaseKey(dropped);
  }
  mutated();
}

void JCDictionary::remove(std::string_view key) {
  checkMutable("removeObjectForKey:");
  size_t slot = entryForKey(key, stringHash(key));
  if (slot == capacity_) return;
  removeObjectWithEntry(slot);
  mutated();
}

void JCDictionary::removeAll() {
  checkMutable("removeAllObjects");
  if (count_ == 0) return;
  for (size_t i = 0; i < capacity_; ++i) {
    if (used_[i]) {
      releaseKey(entry_[i].key);
      entry_[i].~JCHashTableEntry();
      used_[i] = 0;
    }
  }
  count_ = 0;
  mutated();
}

void JCDictionary::forEach(
    const std::function<bool(const std::string& key, const Value& v)>& fn) const {
  uint64_t marker = mutations_;
  for (size_t i = 0; i < capacity_; ++i) {
    if (!used_[i]) continue;
    if (!fn(entry_[i].key.text(), entry_[i].object)) return;
    if (mutations_ != marker) {
      throw base::Exception("NSGenericException", std::string("*** Collection <") +
                                                      kDictionaryClassName +
                                                      "> was mutated while being enumerated.");
    }
  }
}

void JCDictionary::getObjects(std::vector<Value>* objects, std::vector<std::string>* keys) const {
  for (size_t i = 0; i < capacity_; ++i) {
    if (!used_[i]) continue;
    if (objects) objects->push_back(entry_[i].object);
    if (keys) keys->push_back(entry_[i].key.text());
  }
}

std::unique_ptr<JCDictionaryEnumerator> JCDictionary::keyEnumerator() const {
  if (document_ != nullptr) {
    return std::make_unique<JCDictionaryEnumerator>(
        std::shared_ptr<const JCDictionary>(document_->shared_from_this(), this));
  }
  return std::make_unique<JCDictionaryEnumerator>(shared_from_this());
}

std::shared_ptr<const void> JCDictionary::documentOwner() const {
  if (document_ == nullptr) return nullptr;
  return document_->shared_from_this();
}

JCDictionaryEnumerator::JCDictionaryEnumerator(std::shared_ptr<const JCDictionary> dictionary)
    : collection_(std::move(dictionary)) {}

std::optional<std::string> JCDictionaryEnumerator::nextObject() {
  while (nextObject_ < collection_->capacity_) {
    size_t slot = nextObject_++;
    if (collection_->used_[slot]) return collection_->entry_[slot].key.text();
  }
  return std::nullopt;
}

std::vector<std::string> JCDictionaryEnumerator::allObjects() {
  std::vector<std::string> keys;
  while (std::optional<std::string> key = nextObject()) keys.push_back(std::move(*key));
  return keys;
}

}  // namespace portico::container::json
