#pragma once

#include <cstddef>
#include <new>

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

  T* allocate(size_t n) {
    size_t head =
        (n * sizeof(T) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    char* block = static_cast<char*>(::operator new(head + extra));
    *extraOut = extra != 0 ? block + head : nullptr;
    return reinterpret_cast<T*>(block);
  }
  void deallocate(T* p, size_t) { ::operator delete(p); }

  template <typename U>
  bool operator==(const JCTrailingAllocator<U>& other) const {
    return extra == other.extra && extraOut == other.extraOut;
  }

  size_t extra;
  void** extraOut;
};

}  // namespace portico::container::json
