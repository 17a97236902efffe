#pragma once

#include <cstddef>

namespace portico::base {

// A per-thread cache of small memory blocks for objects that are made and dropped in bursts: the
// containers and shared texts a JSON document decodes into. Sizes are grouped in steps of 16
// bytes; blocks of up to kBlockPoolLargest bytes that are freed go onto the freeing thread's list
// for their size group and are handed out again by the next allocation of that group on that
// thread, so a document decoded after another one of its kind takes no memory from the general
// allocator. A thread keeps at most kBlockPoolRetainedBytes in its lists; beyond that, and for
// larger blocks, allocation and freeing go to ::operator new / ::operator delete. A thread's lists
// are freed when it ends.
// Thread rule: thread-safe; a block may be freed on another thread than the one that allocated it.
inline constexpr size_t kBlockPoolLargest = 1024;
inline constexpr size_t kBlockPoolRetainedBytes = size_t{4} << 20;

// A block of at least `bytes` bytes, aligned for any object of up to 16 bytes' alignment. Throws
// std::bad_alloc when memory runs out.
void* allocatePoolBlock(size_t bytes);
// Frees a block from allocatePoolBlock; `bytes` is the size it was allocated with.
void freePoolBlock(void* block, size_t bytes) noexcept;

}  // namespace portico::base
