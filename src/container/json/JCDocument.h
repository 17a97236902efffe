#pragma once

#include <cstddef>
#include <memory>

#include "base/Value.h"
#include "base/ValueStorage.h"

namespace portico::container::json {

// The memory of one immutably decoded JSON document: its arrays and dictionaries, with their
// members and tables, are drawn from a few large blocks instead of one allocation each, and go
// together when the last reference into the document goes. A container made here is referred to
// from inside the document without a count; a reference taken out of it shares the document's
// count (the borrowed-pointer rule of base/ValueStorage.h). A shared text (base::TextRef) is held
// by the document once (holdText), and the values inside the document that hold it borrow it
// without a count of their own: they are ended with endMember, never destroyed. Only immutable
// containers live here: a mutable one could be given a reference back into its own document, which
// would then never go. Internal to the codec. Thread rule: made and filled on one thread; once
// handed out, it is only read, and its last reference may go on any thread.
class JCDocument : public std::enable_shared_from_this<JCDocument> {
 public:
  JCDocument() = default;
  ~JCDocument();
  JCDocument(const JCDocument&) = delete;
  JCDocument& operator=(const JCDocument&) = delete;

  // Room for an object of `bytes` bytes, 16-aligned, that lives as long as the document. The
  // caller constructs an object there and hands it to adopt(), or leaves it unused. Throws
  // std::bad_alloc when memory runs out.
  void* allocate(size_t bytes) { return take(kRecordBytes, bytes); }
  // allocate() for an object that is never adopted (it has nothing to destroy), without the room
  // adopt() needs.
  void* allocatePlain(size_t bytes) { return take(0, bytes); }
  // The document destroys `object` (constructed at an address from allocate()) when it goes.
  template <typename T>
  void adopt(T* object) noexcept {
    static_assert(alignof(T) <= 16);
    enlist(object, [](void* o) { static_cast<T*>(o)->~T(); });
  }
  // Keeps `text` alive as long as the document, so that values inside the document may hold it
  // borrowed (made from TextRef(text.get()), without a reference of their own). Throws
  // std::bad_alloc.
  void holdText(const base::TextRef& text);
  // Ends the life of a value made for or inside a document: a shared text there is borrowed and
  // is left as it is; anything else is destroyed.
  static void endMember(base::Value* v) noexcept {
    if (!base::ValueStorage::holdsSharedText(*v)) v->~Value();
  }
  // True when ending a value made for or inside a document releases nothing.
  static bool memberHoldsNothingToRelease(const base::Value& v) noexcept {
    return base::ValueStorage::holdsNothingToRelease(v) || base::ValueStorage::holdsSharedText(v);
  }
  // The offset of the room after an object of `objectBytes` bytes, for its members.
  static constexpr size_t roomOffset(size_t objectBytes) {
    return (objectBytes + 15) & ~size_t{15};
  }
  // Room for `bytes` bytes of text (not aligned) that live as long as the document. Throws
  // std::bad_alloc when memory runs out.
  void* allocateBytes(size_t bytes);

 private:
  struct Block;
  struct Header;
  using Destroy = void (*)(void*);
  static constexpr size_t kRecordBytes = 16;  // sizeof(Header)
  // Room for `bytes` bytes after `headerBytes` bytes for adopt() (kRecordBytes or none): inline
  // while the current block has it.
  void* take(size_t headerBytes, size_t bytes) {
    const size_t needed = headerBytes + ((bytes + 15) & ~size_t{15});
    if (static_cast<size_t>(limit_ - cursor_) < needed) return takeElsewhere(headerBytes, needed);
    char* at = cursor_ + headerBytes;
    cursor_ += needed;
    return at;
  }
  // take() when the current block has no room for `needed` bytes.
  void* takeElsewhere(size_t headerBytes, size_t needed);
  // Records the object at `at` (from allocate) for destruction with the document.
  void enlist(void* at, Destroy destroy) noexcept;
  // Makes a new block with at least `needed` free bytes the current one.
  void addBlock(size_t needed);

  Block* blocks_ = nullptr;  // newest first
  char* cursor_ = nullptr;   // free space of the newest block
  char* limit_ = nullptr;
  char* spareCursor_ = nullptr;  // free space left at the end of an earlier block
  char* spareLimit_ = nullptr;
  Header* objects_ = nullptr;     // every object made, newest first
  size_t nextBlockBytes_ = 8192;  // size of the next block to ask for
};

}  // namespace portico::container::json
