#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/Value.h"

namespace portico::container::json {

class JCDocument;

// The array the JSON decoder builds for every JSON array. Made in one step from a run of decoded
// values; immutable or mutable for its whole life. Mutating an immutable one throws
// base::Exception (kInternalInconsistencyException, "*** -[JCArray <selector>]: mutating method
// sent to immutable object") before anything else is checked; an index out of range throws
// kRangeException ("*** -[JCArray <selector>]: index (i) beyond bounds (count)").
// Thread rule: one thread at a time; an immutable array may be read from several threads.
class JCArray final : public base::Array {
 public:
  struct PrivateTag {};
  // Takes over `count` values starting at `objects`, which end there (Value::relocate). Used by
  // the decoder only. An immutable array may be made inside `document` (when given): the
  // reference returned then has no count of its own (see JCDocument).
  static std::shared_ptr<JCArray> JCArrayCreate(base::Value* objects, size_t count,
                                                bool mutableCollection,
                                                JCDocument* document = nullptr);
  // JCArrayCreate for an immutable array of `count` (at least one) values made in `document`,
  // which owns it: the pointer carries no count (see JCDocument).
  static JCArray* JCArrayCreateInDocument(base::Value* objects, size_t count, JCDocument* document);
  // `storage` is raw room for `count` values that the array may use for them (null: allocate).
  JCArray(PrivateTag, void* const& storage, base::Value* objects, size_t count,
          bool mutableCollection);
  ~JCArray() override;
  JCArray(const JCArray&) = delete;
  JCArray& operator=(const JCArray&) = delete;

  size_t count() const override { return count_; }
  // objectAtIndex:
  const base::Value& at(size_t index) const override;
  bool isMutable() const override { return mutations_ != 0; }
  std::shared_ptr<const void> documentOwner() const override;
  // addObject: (insertion at the end).
  void append(base::Value v) override;
  // insertObject:atIndex: — `index` may equal count().
  void insert(size_t index, base::Value v) override;
  // removeObjectAtIndex:
  void removeAt(size_t index) override;
  // replaceObjectAtIndex:withObject:
  void replace(size_t index, base::Value v) override;
  // removeAllObjects
  void removeAll() override;

  // getObjects:range: — copies `length` elements from `location` into `objects`.
  void getObjects(base::Value* objects, size_t location, size_t length) const;
  // Direct read access for the encoder; valid until the next mutation.
  const base::Value* objects() const { return objects_; }
  // Allocated length of the element storage.
  size_t capacity() const { return capacity_; }
  // 0 for an immutable array; otherwise changes with every mutation (never back to 0).
  uint64_t mutations() const { return mutations_; }

 private:
  void checkMutable(const char* selector) const;
  void mutated();

  base::Value* objects_ = nullptr;  // capacity_ slots, the first count_ constructed
  bool objectsInline_ = false;      // objects_ lies in the array's own allocation
  size_t count_ = 0;
  size_t capacity_ = 0;
  uint64_t mutations_ = 0;
  JCDocument* document_ = nullptr;  // the document the array lives in, if any
};

}  // namespace portico::container::json
