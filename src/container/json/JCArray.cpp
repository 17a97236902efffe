/*
 * Builds arrays from runs of decoded values and carries out their reads and edits. Creation takes
 * one of three routes: the shared empty array, room inside a document, or a counted allocation
 * with the values behind the object. Edits pass checkMutable first, then the bounds check, and end
 * in mutated(), so one counter serves both as the mutability flag and as a change marker. Document
 * arrays are immutable, so their storage is never regrown. The destructor depends on document_ and
 * objectsInline_ to choose how members end and whether storage is freed.
 */
#include "container/json/JCArray.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/Exception.h"
#include "base/ValueStorage.h"
#include "container/json/JCDocument.h"
#include "container/json/JCTrailingAllocator.h"

namespace portico::container::json {
namespace {

using base::Value;

constexpr const char* kClassName = "JCArray";

[[noreturn]] void throwBeyondBounds(const char* selector, size_t index, size_t count) {
  throw base::Exception(base::kRangeException, std::string("*** -[") + kClassName + " " + selector +
                                                   "]: index (" + std::to_string(index) +
                                                   ") beyond bounds (" + std::to_string(count) +
                                                   ")");
}

// Raw room without constructed values: slots must be filled by placement new or relocation, and
// the block goes back through ::operator delete.
Value* allocateObjects(size_t capacity) {
  if (capacity == 0) return nullptr;
  return static_cast<Value*>(::operator new(capacity * sizeof(Value)));
}

}  // namespace

std::shared_ptr<JCArray> JCArray::JCArrayCreate(Value* objects, size_t count,
                                                bool mutableCollection, JCDocument* document) {
  if (count == 0 && !mutableCollection) {
    // An immutable empty array never changes, so every decoded one can be the same. It lives as
    // long as the program, so a document refers to it without a count, like to its own arrays.
    static const std::shared_ptr<JCArray>* const empty = new std::shared_ptr<JCArray>(
        std::make_shared<JCArray>(PrivateTag{}, nullptr, nullptr, 0, false));
    if (document != nullptr)
      return std::shared_ptr<JCArray>(std::shared_ptr<JCArray>(), empty->get());
    return *empty;
  }
  if (document != nullptr && !mutableCollection) {
    // The aliasing constructor with an empty owner yields a pointer without a control block.
    // Copies of it keep nothing alive, so the array lasts only as long as its document.
    return std::shared_ptr<JCArray>(std::shared_ptr<JCArray>(),
                                    JCArrayCreateInDocument(objects, count, document));
  }
  // Still null when the call's arguments are evaluated. The constructor takes it by reference and
  // so reads the address the allocator has stored by then.
  void* storage = nullptr;
  return std::allocate_shared<JCArray>(
      JCTrailingAllocator<JCArray>(count * sizeof(Value), &storage), PrivateTag{}, storage, objects,
      count, mutableCollection);
}

JCArray* JCArray::JCArrayCreateInDocument(Value* objects, size_t count, JCDocument* document) {
  // An array of numbers, short or shared texts and the document's own containers needs no
  // destruction when the document goes, so no room for adopting it either.
  bool plain = true;
  bool anyText = false;
  for (size_t i = 0; i < count; ++i) {
    plain &= JCDocument::memberHoldsNothingToRelease(objects[i]);
    anyText |= objects[i].isString();
  }
  const size_t offset = JCDocument::roomOffset(sizeof(JCArray));
  const size_t bytes = offset + count * sizeof(Value);
  char* at = static_cast<char*>(plain ? document->allocatePlain(bytes) : document->allocate(bytes));
  auto* members = reinterpret_cast<Value*>(at + offset);
  if (anyText) {
    base::ValueStorage::relocate(members, objects, count);
  } else {
    // Scalars and pointers do not mind where they live: the members move as one block.
    std::memcpy(static_cast<void*>(members), static_cast<const void*>(objects),
                count * sizeof(Value));
  }
  void* storage = members;
  // Built with a count of 0 because the members already lie in their final place, so the
  // constructor relocates nothing. The real count and capacity are set afterwards.
  auto* array = new (at) JCArray(PrivateTag{}, storage, nullptr, 0, false);
  array->count_ = count;
  array->capacity_ = count;
  array->document_ = document;
  if (!plain) document->adopt(array);
  return array;
}

JCArray::JCArray(PrivateTag, void* const& storage, Value* objects, size_t count,
                 bool mutableCollection)
    : objects_(storage ? static_cast<Value*>(storage) : allocateObjects(count)),
      objectsInline_(storage != nullptr),
      count_(count),
      capacity_(count),
      mutations_(mutableCollection ? 1 : 0) {
  base::ValueStorage::relocate(objects_, objects, count);
}

JCArray::~JCArray() {
  if (document_ != nullptr) {
    for (size_t i = 0; i < count_; ++i) JCDocument::endMember(&objects_[i]);
  } else {
    for (size_t i = 0; i < count_; ++i) objects_[i].~Value();
  }
  // Inline members share the array's own allocation, so only a separate block is freed here.
  if (!objectsInline_) ::operator delete(objects_);
}

// Gives a counted reference to the document, which a holder of the uncounted array pointer can
// keep to hold the array alive. Null for an array outside a document.
std::shared_ptr<const void> JCArray::documentOwner() const {
  if (document_ == nullptr) return nullptr;
  return document_->shared_from_this();
}

void JCArray::checkMutable(const char* selector) const {
  if (mutations_ == 0) {
    throw base::Exception(base::kInternalInconsistencyException,
                          std::string("*** -[") + kClassName + " " + selector +
                              "]: mutating method sent to immutable object");
  }
}

// Wraps from the largest value to 1, since 0 would turn the array immutable.
void JCArray::mutated() { mutations_ = mutations_ == UINT64_MAX ? 1 : mutations_ + 1; }

const Value& JCArray::at(size_t index) const {
  if (index >= count_) throwBeyondBounds("objectAtIndex:", index, count_);
  return objects_[index];
}

// Copies by assignment, so the destination must already hold constructed values. With 5 members,
// location 3 and length 3 end at 6, which throws and reports index 6.
void JCArray::getObjects(Value* objects, size_t location, size_t length) const {
  if (objects == nullptr && location + length != 0) {
    throw base::Exception(base::kRangeException,
                          std::string("*** -[") + kClassName +
                              " getObjects:range:]: pointer to objects array is NULL but range "
                              "length is " +
                              std::to_string(length));
  }
  if (location > count_ || location + length > count_) {
    throwBeyondBounds("getObjects:range:", location + length, count_);
  }
  for (size_t i = 0; i < length; ++i) objects[i] = objects_[location + i];
}

void JCArray::append(Value v) {
  // Checked here as well as in insert so that the exception names addObject:.
  checkMutable("addObject:");
  insert(count_, std::move(v));
}

void JCArray::insert(size_t index, Value v) {
  checkMutable("insertObject:atIndex:");
  if (index > count_) throwBeyondBounds("insertObject:atIndex:", index, count_);
  // Grows while one slot is still free: a capacity of 19 becomes 35 when the array holds 18
  // members.
  if (capacity_ <= count_ + 1) {
    // Grow by a fixed step: bridge commands gain a few members at most.
    size_t newCapacity = capacity_ + 16;
    Value* grown = allocateObjects(newCapacity);
    for (size_t i = 0; i < count_; ++i) {
      new (&grown[i]) Value(std::move(objects_[i]));
      objects_[i].~Value();
    }
    if (!objectsInline_) ::operator delete(objects_);
    objectsInline_ = false;
    objects_ = grown;
    capacity_ = newCapacity;
  }
  if (index == count_) {
    new (&objects_[count_]) Value(std::move(v));
  } else {
    // The slot past the end is raw, so the last member is constructed there and the others are
    // move-assigned. Inserting x at 1 in a, b, c moves c to slot 3 and b to slot 2, then puts x in
    // slot 1.
    new (&objects_[count_]) Value(std::move(objects_[count_ - 1]));
    for (size_t i = count_ - 1; i > index; --i) objects_[i] = std::move(objects_[i - 1]);
    objects_[index] = std::move(v);
  }
  ++count_;
  mutated();
}

void JCArray::removeAt(size_t index) {
  checkMutable("removeObjectAtIndex:");
  if (index >= count_) throwBeyondBounds("removeObjectAtIndex:", index, count_);
  for (size_t i = index; i + 1 < count_; ++i) objects_[i] = std::move(objects_[i + 1]);
  // After the shift the last slot holds only a moved-from value, or the removed member itself when
  // it was last.
  objects_[count_ - 1].~Value();
  --count_;
  mutated();
}

void JCArray::replace(size_t index, Value v) {
  checkMutable("replaceObjectAtIndex:withObject:");
  if (index >= count_) throwBeyondBounds("replaceObjectAtIndex:withObject:", index, count_);
  objects_[index] = std::move(v);
  mutated();
}

void JCArray::removeAll() {
  checkMutable("removeAllObjects");
  // An empty array keeps its mutation count. Otherwise the members end but the storage and
  // capacity stay for later insertions.
  if (count_ == 0) return;
  for (size_t i = 0; i < count_; ++i) objects_[i].~Value();
  count_ = 0;
  mutated();
}

}  // namespace portico::container::json
