#pragma once

#include <cstddef>
#include <new>

#include "base/BlockPool.h"

namespace portico::container::json {

// An allocator for std::allocate_shared that adds `extra` bytes after the shared block (control
// block and object), so a decoded container and its members take one allocation instead of two.
// The address of the extra bytes is stored through `extraOut` before the object is constructed.
// Internal to the codec. Thread rule: as the allocation it serves.
template <typename T>
struct JCTrailingAllocator {
  using value_type = T;

  JCTrailingAllocator(size_t extraBytes, void** extraAddress)
      : extra(extraBytes), extraOut(extraAddress) {}
  template <typename U>
  JCTrailingAllocator(const JCTrailingAllocator<U>& other)
      : extra(other.extra), extraOut(other.extraOut) {}

  // Blocks come from the thread's block pool (base/BlockPool.h): decoding one document after
  // another reuses the blocks the previous one freed.
  T* allocate(size_t n) {
    char* block = static_cast<char*>(base::allocatePoolBlock(headBytes(n) + extra));
    *extraOut = extra != 0 ? block + headBytes(n) : nullptr;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, size_t n) { base::freePoolBlock(p, headBytes(n) + extra); }

  static size_t headBytes(size_t n) {
    static_assert(alignof(T) <= 16);
    return (n * sizeof(T) + 15) & ~size_t{15};
  }

  template <typename U>
  bool operator==(const JCTrailingAllocator<U>& other) const {
    return extra == other.extra && extraOut == other.extraOut;
  }

  size_t extra;
  void** extraOut;
};

}  // namespace portico::container::json
