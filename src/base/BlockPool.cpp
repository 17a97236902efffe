#include "base/BlockPool.h"

#include <new>

namespace portico::base {
namespace {

// Class c holds blocks of (c + 1) * 16 - 8 bytes: with the general allocator's 8 bytes of
// bookkeeping a block fills its chunk exactly, so pooling wastes no memory over asking directly.
constexpr size_t kClasses = kBlockPoolLargest / 16 + 1;

struct FreeBlock {
  FreeBlock* next;
};

// The lists of one thread. It is never destroyed while the thread runs; at thread end its
// guard frees every cached block and marks the thread as done, after which blocks freed on the
// thread (by other thread-local destructors) go straight back to the general allocator.
struct ThreadCache {
  FreeBlock* heads[kClasses] = {};
  size_t retainedBytes = 0;
};

thread_local ThreadCache cache;
thread_local bool cacheDone = false;

struct CacheGuard {
  ~CacheGuard() {
    cacheDone = true;
    for (FreeBlock*& head : cache.heads) {
      while (head != nullptr) {
        FreeBlock* next = head->next;
        ::operator delete(head);
        head = next;
      }
    }
    cache.retainedBytes = 0;
  }
};

inline size_t classOf(size_t bytes) { return (bytes + 7) / 16; }
inline size_t classBytes(size_t c) { return (c + 1) * 16 - 8; }

inline void guardCache() {
  thread_local CacheGuard guard;
  (void)guard;
}

// Under AddressSanitizer every block goes to the general allocator, so that a use after free is
// still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooling = false;
#else
constexpr bool kPooling = true;
#endif

}  // namespace

void* allocatePoolBlock(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (kPooling && bytes <= kBlockPoolLargest) {
    size_t c = classOf(bytes);
    if (FreeBlock* block = cache.heads[c]) {
      cache.heads[c] = block->next;
      cache.retainedBytes -= classBytes(c);
      return block;
    }
    return ::operator new(classBytes(c));
  }
  return ::operator new(bytes);
}

void freePoolBlock(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  if (kPooling && bytes <= kBlockPoolLargest && !cacheDone) {
    size_t c = classOf(bytes);
    size_t size = classBytes(c);
    if (cache.retainedBytes + size <= kBlockPoolRetainedBytes) {
      guardCache();
      auto* freed = static_cast<FreeBlock*>(block);
      freed->next = cache.heads[c];
      cache.heads[c] = freed;
      cache.retainedBytes += size;
      return;
    }
  }
  ::operator delete(block);
}

}  // namespace portico::base
