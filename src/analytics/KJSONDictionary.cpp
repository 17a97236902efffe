/*
 * Keeps string-keyed values in insertion order in one contiguous block taken from the block pool,
 * and builds a hash index beside it once there are more than a few entries. Lookups, replacements
 * and removals all go through position(), which returns count_ for a missing key. put() fills the
 * dictionary with keys it borrows and skips the mutability check; set() checks it and stores its
 * own copy of a new key. Adding or removing entries must keep index_ in step, since it holds entry
 * positions rather than pointers.
 */
#include "analytics/KJSONDictionary.h"

#include <cstring>
#include <new>
#include <utility>

#include "base/BlockPool.h"

namespace portico::analytics {
namespace {

// Up to this many entries a lookup compares hashes along the entries; beyond, the index serves.
constexpr size_t kIndexFrom = 16;

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

}  // namespace

// Words are read in the machine's byte order, so a hash is only good within the running process. A
// 20-byte text takes two rounds of the loop and one tail step of 4 bytes.
uint64_t kjsonTextHash(std::string_view text) {
  // One multiply a word, the bits spread once at the end.
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = n * kMultiplier;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * kMultiplier;
    h ^= h >> 32;
    p += 8;
    n -= 8;
  }
  if (n != 0) h = (h ^ kjsonLoadBytes(p, n)) * kMultiplier;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

KJSONDictionary::KJSONDictionary(std::shared_ptr<const KJSONKeyTable> keys, size_t capacity,
                                 bool isMutable)
    : keys_(std::move(keys)), mutable_(isMutable) {
  reserve(capacity);
}

KJSONDictionary::~KJSONDictionary() {
  for (size_t i = 0; i < count_; ++i) endEntry(entries_[i]);
  if (entries_ != nullptr) base::freePoolBlock(entries_, capacity_ * sizeof(Entry));
}

void KJSONDictionary::endEntry(Entry& entry) noexcept {
  if (entry.ownsKey) delete entry.key;
  entry.~Entry();
}

// Slots hold position + 1, so 0 means free and ends the probe. The index is at most half full,
// which guarantees that a free slot is reached. Short hashes can collide, so the text is compared
// too.
size_t KJSONDictionary::position(std::string_view key, uint32_t hash) const {
  if (!index_) {
    for (size_t i = 0; i < count_; ++i) {
      if (entries_[i].hash == hash && *entries_[i].key == key) return i;
    }
    return count_;
  }
  for (size_t slot = hash & indexMask_;; slot = (slot + 1) & indexMask_) {
    uint32_t at = index_[slot];
    if (at == 0) return count_;
    const Entry& entry = entries_[at - 1];
    if (entry.hash == hash && *entry.key == key) return at - 1;
  }
}

const base::Value* KJSONDictionary::find(std::string_view key) const {
  size_t at = position(key, static_cast<uint32_t>(kjsonTextHash(key)));
  return at == count_ ? nullptr : &entries_[at].value;
}

// Only grows. Moving the entries invalidates pointers that find() returned earlier.
void KJSONDictionary::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  auto* entries = static_cast<Entry*>(base::allocatePoolBlock(capacity * sizeof(Entry)));
  for (size_t i = 0; i < count_; ++i) {
    new (&entries[i]) Entry(std::move(entries_[i]));
    entries_[i].~Entry();
  }
  if (entries_ != nullptr) base::freePoolBlock(entries_, capacity_ * sizeof(Entry));
  entries_ = entries;
  capacity_ = capacity;
}

void KJSONDictionary::rebuildIndex() {
  if (count_ <= kIndexFrom) {
    index_.reset();
    indexMask_ = 0;
    return;
  }
  size_t slots = 64;
  while (slots < count_ * 2) slots *= 2;
  index_ = std::make_unique<uint32_t[]>(slots);  // zeroed: every slot free
  indexMask_ = slots - 1;
  for (size_t i = 0; i < count_; ++i) {
    size_t slot = entries_[i].hash & indexMask_;
    while (index_[slot] != 0) slot = (slot + 1) & indexMask_;
    index_[slot] = static_cast<uint32_t>(i + 1);
  }
}

void KJSONDictionary::append(const std::string* key, uint32_t hash, bool ownsKey, base::Value v) {
  if (count_ == capacity_) reserve(capacity_ < 4 ? 4 : capacity_ * 2);
  new (&entries_[count_]) Entry{key, hash, ownsKey, std::move(v)};
  ++count_;
  if (count_ <= kIndexFrom) return;
  // The 17th entry builds 64 slots; the 33rd needs 66, so the index is rebuilt with 128.
  if (!index_ || count_ * 2 > indexMask_ + 1) {
    rebuildIndex();
    return;
  }
  size_t slot = hash & indexMask_;
  while (index_[slot] != 0) slot = (slot + 1) & indexMask_;
  index_[slot] = static_cast<uint32_t>(count_);
}

// The hash must be what kjsonTextHash gives for the key, or find() will miss the entry. Passing
// known as false skips the search, so a key already present would be stored twice.
void KJSONDictionary::put(const std::string* key, uint64_t hash, bool known, base::Value v) {
  auto shortHash = static_cast<uint32_t>(hash);
  size_t at = known ? position(*key, shortHash) : count_;
  if (at != count_) {
    entries_[at].value = std::move(v);
    return;
  }
  append(key, shortHash, false, std::move(v));
}

void KJSONDictionary::set(std::string_view key, base::Value v) {
  if (!mutable_) base::throwImmutable("setObject:forKey:");
  auto hash = static_cast<uint32_t>(kjsonTextHash(key));
  size_t at = position(key, hash);
  if (at != count_) {
    entries_[at].value = std::move(v);
    return;
  }
  auto owned = std::make_unique<std::string>(key);
  // Room is made while owned still holds the key, so a failed allocation here does not leak it,
  // and append() need not grow the block after the release.
  reserve(count_ + 1);
  append(owned.release(), hash, true, std::move(v));
}

void KJSONDictionary::remove(std::string_view key) {
  if (!mutable_) base::throwImmutable("removeObjectForKey:");
  size_t at = position(key, static_cast<uint32_t>(kjsonTextHash(key)));
  if (at == count_) return;
  // The value goes last: it may hold what the caller's key lives in.
  base::Value removed = std::move(entries_[at].value);
  endEntry(entries_[at]);
  // Closing the gap one by one keeps insertion order.
  for (size_t i = at + 1; i < count_; ++i) {
    new (&entries_[i - 1]) Entry(std::move(entries_[i]));
    entries_[i].~Entry();
  }
  --count_;
  // Later entries have moved down one position, so their slots are stale. Going from 17 entries to
  // 16 drops the index.
  if (index_) rebuildIndex();
}

void KJSONDictionary::removeAll() {
  if (!mutable_) base::throwImmutable("removeAllObjects");
  size_t n = count_;
  // Emptied before the values are destroyed, so a lookup made during their destruction finds
  // nothing. The block stays for reuse.
  count_ = 0;
  index_.reset();
  indexMask_ = 0;
  for (size_t i = 0; i < n; ++i) endEntry(entries_[i]);
}

// Stops as soon as fn returns false. fn gets references into the block, so it must not add or
// remove entries.
void KJSONDictionary::forEach(
    const std::function<bool(const std::string& key, const base::Value& v)>& fn) const {
  for (size_t i = 0; i < count_; ++i) {
    if (!fn(*entries_[i].key, entries_[i].value)) return;
  }
}

}  // namespace portico::analytics
