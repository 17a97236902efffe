#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

#include "base/Value.h"

namespace portico::base {

// Storage hooks for codecs that build values inside memory of their own (the container's JSON
// codec keeps a whole decoded document in one counted block). Only such codecs include this
// header; everything else sees values through base/Value.h. Thread rule: as Value.
//
// The borrowed-pointer rule. A value that lives inside a document's block may borrow what the
// block keeps alive, without a count of its own: a text in the block (borrowedText); an array or
// dictionary in the block, held through an ArrayRef / DictionaryRef with no count (use_count() ==
// 0, made with the aliasing constructor from an empty owner); or a shared text whose one reference
// the block holds (sharedText(TextRef(text.get())), never released by the value: the block ends
// such a value without destroying it). A borrowing value must never leave the block as it is and
// must not outlive it. Every way out turns the borrow into ownership: a copy of a borrowed text
// holds a text of its own, a copy of a shared text takes a reference, and a borrowed container
// handed out (Value::asArray/asDictionary, or a copy) shares the block's count through the
// container's documentOwner(). A value whose parts are all inline or borrowed needs no destruction
// (holdsNothingToRelease), so the block may drop it without running destructors.
class ValueStorage {
 public:
  // A value that borrows the `size` bytes at `data` (see the rule above); the bytes must stay
  // unchanged while the value or anything it was moved into lives.
  static Value borrowedText(const char* data, size_t size) noexcept {
    Value v;
    v.emplace<Value::StoredText>(Value::Kind::StoredText, Value::StoredText{data, size});
    return v;
  }

  // A text shared with every other value that holds `text` (which must hold one).
  static Value sharedText(TextRef text) noexcept {
    Value v;
    v.emplace<TextRef>(Value::Kind::SharedText, std::move(text));
    return v;
  }

  // True when destroying `v` frees and releases nothing: null, booleans, numbers, dates, inline
  // and borrowed texts, and borrowed containers. Storage holding only such values may be reused
  // without destroying them.
  static bool holdsNothingToRelease(const Value& v) noexcept {
    switch (v.kind_) {
      case Value::Kind::Array:
        return v.part<ArrayRef>()->use_count() == 0;
      case Value::Kind::Dictionary:
        return v.part<DictionaryRef>()->use_count() == 0;
      case Value::Kind::Data:
      case Value::Kind::SharedText:
        return false;
      default:
        return true;
    }
  }

  // True when `v` holds a shared text (a TextRef).
  static bool holdsSharedText(const Value& v) noexcept {
    return v.kind_ == Value::Kind::SharedText;
  }

  // Moves `count` values from `from` into raw storage at `to` and ends the originals' lives: they
  // must not be used or destroyed afterwards. For containers that take values over in bulk; the
  // ranges must not overlap.
  static void relocate(Value* to, Value* from, size_t count) noexcept {
    // No part of a value points into the value itself: its bytes may move as they are.
    if (count != 0) {
      std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), count * sizeof(Value));
    }
  }

  // For a container that lives inside a larger counted block (a decoded document): a reference to
  // that block, which a borrowed reference to the container takes when it is handed out. Null for
  // a container counted on its own. Implementations override Array/Dictionary::documentOwner.
  static std::shared_ptr<const void> documentOwner(const Array& array) {
    return array.documentOwner();
  }
  static std::shared_ptr<const void> documentOwner(const Dictionary& dictionary) {
    return dictionary.documentOwner();
  }
};

}  // namespace portico::base
