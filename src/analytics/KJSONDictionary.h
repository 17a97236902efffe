#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::analytics {

// The hash the JSON reader's dictionaries use for a text.
uint64_t kjsonTextHash(std::string_view text);

// The `n` (at most 8) bytes at `p` as one word; different runs of one length give different words.
inline uint64_t kjsonLoadBytes(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    return (uint64_t{high} << 32) | low;
  }
  if (n == 0) return 0;
  return (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
         (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) | static_cast<uint8_t>(p[n - 1]);
}

// Key texts the JSON reader has met, kept once and shared by every dictionary made from them. Only
// the reader appends; a text, once added, never moves or changes, so a dictionary on another
// thread may read it while the reader appends more.
struct KJSONKeyTable {
  std::deque<std::string> texts;
  size_t bytes = 0;  // of all the texts
};

// The dictionary the JSON reader builds for every object: entries in insertion order (setting an
// existing key replaces its value in place), keys shared through the reader's key table or owned by
// the entry, a hash index once the dictionary has more than a few entries. Mutable or immutable for
// its whole life; mutating an immutable one throws as the default dictionary does. Thread rule: one
// thread at a time; an immutable one may be read from several threads.
class KJSONDictionary final : public base::Dictionary {
 public:
  // An empty dictionary with room for `capacity` entries whose keys may come from `keys`.
  KJSONDictionary(std::shared_ptr<const KJSONKeyTable> keys, size_t capacity, bool isMutable);
  ~KJSONDictionary() override;
  KJSONDictionary(const KJSONDictionary&) = delete;
  KJSONDictionary& operator=(const KJSONDictionary&) = delete;

  size_t count() const override { return count_; }
  const base::Value* find(std::string_view key) const override;
  bool isMutable() const override { return mutable_; }
  void set(std::string_view key, base::Value v) override;
  void remove(std::string_view key) override;
  void removeAll() override;
  void forEach(
      const std::function<bool(const std::string& key, const base::Value& v)>& fn) const override;

  // For the reader: adds `v` under `key`, a text of the key table with hash `hash`, or replaces
  // the value of an equal key; `known` false promises that no equal key is there yet. Works on an
  // immutable dictionary too.
  void put(const std::string* key, uint64_t hash, bool known, base::Value v);

 private:
  struct Entry {
    const std::string* key;
    uint32_t hash;
    bool ownsKey;  // the entry made `key` and deletes it
    base::Value value;
  };
  // The position of `key`, or count_ when absent.
  size_t position(std::string_view key, uint32_t hash) const;
  void append(const std::string* key, uint32_t hash, bool ownsKey, base::Value v);
  void reserve(size_t capacity);
  void rebuildIndex();
  void endEntry(Entry& entry) noexcept;

  std::shared_ptr<const KJSONKeyTable> keys_;
  Entry* entries_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
  // Open addressing over positions + 1 (0: free), once count_ passes kIndexFrom.
  std::unique_ptr<uint32_t[]> index_;
  size_t indexMask_ = 0;
  bool mutable_;
};

}  // namespace portico::analytics
