#include "container/json/JCDocument.h"

#include <algorithm>
#include <new>

namespace portico::container::json {

// A block of the document's memory; its usable bytes follow it.
struct JCDocument::Block {
  Block* next;
  size_t bytes;  // the whole block, this header included
};

// What precedes every object made in a document: how to destroy it, and the object made before.
struct JCDocument::Header {
  Destroy destroy;
  Header* next;
};

namespace {

// The first block of every document has this size; a thread keeps a few freed ones, so that a
// burst of small documents (bridge commands) takes no memory from the general allocator. Later
// blocks double up to the largest size.
constexpr size_t kFirstBlockBytes = 4096;
constexpr size_t kLargestBlockBytes = size_t{32} << 10;
constexpr size_t kKeptFirstBlocks = 16;

// The freed first blocks of one thread. When the thread ends they are freed, and blocks freed
// after that (by other thread-local destructors) go straight back to the general allocator.
struct FirstBlockCache {
  void* blocks[kKeptFirstBlocks] = {};
  size_t count = 0;
  bool done = false;
  ~FirstBlockCache() {
    for (size_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
    count = 0;
    done = true;
  }
};
thread_local FirstBlockCache firstBlocks;

}  // namespace

JCDocument::~JCDocument() {
  for (Header* h = objects_; h != nullptr;) {
    Header* next = h->next;
    h->destroy(reinterpret_cast<char*>(h) + sizeof(Header));
    h = next;
  }
  for (Block* b = blocks_; b != nullptr;) {
    Block* next = b->next;
    if (b->bytes == kFirstBlockBytes && !firstBlocks.done && firstBlocks.count < kKeptFirstBlocks) {
      firstBlocks.blocks[firstBlocks.count++] = b;
    } else {
      ::operator delete(b);
    }
    b = next;
  }
}

// Objects are drawn from the front of a block's free space (16-aligned), text bytes from its back.
void* JCDocument::takeElsewhere(size_t headerBytes, size_t needed) {
  static_assert(sizeof(Block) == 16 && sizeof(Header) == kRecordBytes);
  if (static_cast<size_t>(spareLimit_ - spareCursor_) >= needed) {
    // An earlier block still has room for this one.
    char* at = spareCursor_ + headerBytes;
    spareCursor_ += needed;
    return at;
  }
  addBlock(needed);
  char* at = cursor_ + headerBytes;
  cursor_ += needed;
  return at;
}

void* JCDocument::allocateBytes(size_t bytes) {
  if (static_cast<size_t>(limit_ - cursor_) < bytes) {
    if (static_cast<size_t>(spareLimit_ - spareCursor_) >= bytes) {
      spareLimit_ -= bytes;
      return spareLimit_;
    }
    addBlock(bytes);
  }
  limit_ -= bytes;
  return limit_;
}

void JCDocument::addBlock(size_t needed) {
  size_t blockBytes;
  void* memory;
  if (blocks_ == nullptr && sizeof(Block) + needed <= kFirstBlockBytes) {
    blockBytes = kFirstBlockBytes;
    memory = firstBlocks.count != 0 ? firstBlocks.blocks[--firstBlocks.count]
                                    : ::operator new(kFirstBlockBytes);
  } else {
    blockBytes = std::max(nextBlockBytes_, sizeof(Block) + needed);
    memory = ::operator new(blockBytes);
    if (blockBytes == nextBlockBytes_) {
      nextBlockBytes_ = std::min(2 * nextBlockBytes_, kLargestBlockBytes);
    }
  }
  auto* block = static_cast<Block*>(memory);
  block->bytes = blockBytes;
  block->next = blocks_;
  // What is left of the current block stays usable when it is more than what the spare has
  // (the first block follows none).
  if (blocks_ != nullptr && limit_ - cursor_ > spareLimit_ - spareCursor_) {
    spareCursor_ = cursor_;
    spareLimit_ = limit_;
  }
  blocks_ = block;
  cursor_ = reinterpret_cast<char*>(block + 1);
  limit_ = reinterpret_cast<char*>(block) + blockBytes;
}

void JCDocument::holdText(const base::TextRef& text) {
  adopt(new (allocate(sizeof(base::TextRef))) base::TextRef(text));
}

void JCDocument::enlist(void* at, Destroy destroy) noexcept {
  auto* header = reinterpret_cast<Header*>(static_cast<char*>(at) - sizeof(Header));
  header->destroy = destroy;
  header->next = objects_;
  objects_ = header;
}

}  // namespace portico::container::json
