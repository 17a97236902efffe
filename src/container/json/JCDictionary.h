#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"

namespace portico::container::json {

// The seed of stringHash.
inline constexpr uint64_t kStringHashSeed = 1402737925ULL;  // 0x539C1505

// The string hash JCDictionary tables use: a DJB hash (h = h * 33 + byte, modulo 2^64) from
// kStringHashSeed. The decoder computes the same hash while it scans a string.
uint64_t stringHash(std::string_view s);

// The key of a JCHashTableEntry, read as its text: owned by the entry in a dictionary made on its
// own, and by the document (shared by all its dictionaries) in one made inside a document.
class JCKey {
 public:
  const std::string& text() const { return *text_; }
  operator const std::string&() const { return *text_; }  // NOLINT: reads as the key itself

 private:
  friend class JCDictionary;
  const std::string* text_;
};

// One slot of a JCDictionary's open-addressing table.
struct JCHashTableEntry {
  uint64_t keyHash;
  JCKey key;
  base::Value object;
};

// A key on the decoder's stack: its bytes, stable until the parse ends, and for a dictionary made
// inside a document, the document's text of it.
struct JCPendingKey {
  std::string_view bytes;
  const std::string* text;
};

class JCDictionaryEnumerator;
class JCDocument;

// The dictionary the JSON decoder builds for every JSON object: an open-addressing hash table
// with linear probing, sized from a fixed capacity table to at most about 75 % full, with
// back-shift removal (no deleted markers). Enumeration (forEach, keys) runs in slot order, which is
// neither text order nor sorted. Immutable or mutable for its whole life; mutating an immutable one
// throws base::Exception (kInternalInconsistencyException, "*** -[JCDictionary <selector>]:
// mutating method sent to immutable object"). Mutating it from inside forEach throws
// "NSGenericException". Thread rule: one thread at a time; an immutable dictionary may be read
// from several threads.
class JCDictionary final : public base::Dictionary,
                           public std::enable_shared_from_this<JCDictionary> {
 public:
  struct PrivateTag {};
  // Takes over `count` objects, which end there (Value::relocate), with copies of their keys and
  // the keys' precomputed hashes, adding them in order (a repeated key keeps its last object).
  // Used by the decoder only. Returns null, taking nothing, when `count` is beyond the largest
  // table. An immutable dictionary may be made inside `document` (when given): the reference
  // returned then has no count of its own (see JCDocument).
  static std::shared_ptr<JCDictionary> JCDictionaryCreate(const JCPendingKey* keys,
                                                          const uint64_t* keyHashes,
                                                          base::Value* objects, size_t count,
                                                          bool mutableCollection,
                                                          JCDocument* document = nullptr);
  // JCDictionaryCreate for an immutable dictionary made in `document`, which owns it: the pointer
  // carries no count (see JCDocument). Null, taking nothing, when `count` is beyond the largest
  // table.
  static JCDictionary* JCDictionaryCreateInDocument(const JCPendingKey* keys,
                                                    const uint64_t* keyHashes, base::Value* objects,
                                                    size_t count, JCDocument* document);
  // `storage` is raw room for a table of `capacity` slots (tableBytes(capacity)) that the
  // dictionary may use (null: allocate).
  JCDictionary(PrivateTag, void* const& storage, size_t capacity, bool mutableCollection);
  static size_t tableBytes(size_t capacity) {
    return capacity * sizeof(JCHashTableEntry) + capacity;
  }
  ~JCDictionary() override;
  JCDictionary(const JCDictionary&) = delete;
  JCDictionary& operator=(const JCDictionary&) = delete;

  size_t count() const override { return count_; }
  // objectForKey:
  const base::Value* find(std::string_view key) const override;
  bool isMutable() const override { return mutations_ != 0; }
  std::shared_ptr<const void> documentOwner() const override;
  // setObject:forKey: — grows the table first when needed; replaces an equal key's pair.
  void set(std::string_view key, base::Value v) override;
  // removeObjectForKey:
  void remove(std::string_view key) override;
  // removeAllObjects
  void removeAll() override;
  void forEach(
      const std::function<bool(const std::string& key, const base::Value& v)>& fn) const override;

  // getObjects:andKeys: — fills either destination (may be null) in slot order.
  void getObjects(std::vector<base::Value>* objects, std::vector<std::string>* keys) const;
  // A new enumerator over the keys in slot order; it keeps this dictionary alive.
  std::unique_ptr<JCDictionaryEnumerator> keyEnumerator() const;

  // Number of slots in the table.
  size_t capacity() const { return capacity_; }
  // 0 for an immutable dictionary; otherwise changes with every mutation (never back to 0).
  uint64_t mutations() const { return mutations_; }
  // The occupied entry of `slot`, or null when the slot is free (slot < capacity()).
  const JCHashTableEntry* entryAtSlot(size_t slot) const {
    return used_[slot] ? &entry_[slot] : nullptr;
  }

  // The table size for `count` pairs: the smallest entry of the capacity table not below
  // round(count * 1.33); empty when there is none.
  static std::optional<size_t> capacityForCount(size_t count);

 private:
  friend class JCDictionaryEnumerator;
  void allocateTable(size_t capacity, void* storage);
  void freeTable();
  // Adds a pair: `placeKey()` gives the entry's key text (called only when the pair is placed) and
  // `placeObject(base::Value* storage)` makes the object in the entry, or is called with null when
  // the pair is dropped.
  template <typename PlaceKey, typename PlaceObject>
  void addPair(uint64_t keyHash, std::string_view key, const PlaceKey& placeKey,
               const PlaceObject& placeObject);
  // Adds the pairs of the decoder's stack in order, taking their objects over by relocation,
  // with key texts that are the entries' own (made from the keys' bytes) or, with
  // `documentKeys`, the document's. `*done` counts the pairs taken (also when making a key
  // throws). Returns true when none of the objects has anything to release.
  bool relocatePairs(const JCPendingKey* keys, const uint64_t* keyHashes, base::Value* objects,
                     size_t count, bool documentKeys, size_t* done);
  // Key texts owned by entries of a dictionary made on its own.
  static const std::string* newOwnedKey(std::string_view key);
  void releaseKey(const JCKey& key) noexcept;
  // Ends the object of an entry, or of a pair that is dropped (see JCDocument::endMember).
  void endObject(base::Value* object) noexcept;
  void removeObjectWithEntry(size_t slot);
  size_t entryForKey(std::string_view key, uint64_t keyHash) const;  // capacity_ when absent
  void resizeIfNecessary();
  void checkMutable(const char* selector) const;
  void mutated();

  size_t count_ = 0;
  size_t capacity_ = 0;
  uint64_t mutations_ = 0;
  JCHashTableEntry* entry_ = nullptr;  // capacity_ slots; constructed where used_ is set
  // One byte per slot: 0 for a free slot, else kSlotUsed, with kSlotReleases when the slot's
  // object has anything to release (kept in a dictionary made in a document, which ends only
  // those objects when it goes).
  uint8_t* used_ = nullptr;
  static constexpr uint8_t kSlotUsed = 1;
  static constexpr uint8_t kSlotReleases = 2;
  bool tableInline_ = false;        // the table lies in the dictionary's own allocation
  JCDocument* document_ = nullptr;  // the document the dictionary lives in, if any
};

// Walks the keys of a JCDictionary in slot order. Thread rule: as its dictionary.
class JCDictionaryEnumerator {
 public:
  explicit JCDictionaryEnumerator(std::shared_ptr<const JCDictionary> dictionary);
  // The key of the next occupied slot, or empty at the end.
  std::optional<std::string> nextObject();
  // The keys not yet returned; exhausts the enumerator.
  std::vector<std::string> allObjects();

 private:
  std::shared_ptr<const JCDictionary> collection_;
  size_t nextObject_ = 0;
};

}  // namespace portico::container::json
