#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/Result.h"
#include "base/Value.h"
#include "container/json/JSON.h"

namespace portico::container::json {

struct JCParseState;

// Figures of the last parse of a decoder, for diagnostics and tests.
struct JCParseStatistics {
  size_t tokenBufferCapacity = 0;  // largest capacity of the string scratch buffer
  bool tokenBufferOnHeap = false;  // the scratch buffer outgrew its fixed area
  size_t objectStackCount = 0;     // largest capacity of the pending-member stack
  bool objectStackOnHeap = false;  // the stack outgrew its fixed arrays
};

// A reusable JSON decoder with fixed parse options (see JSON.h for the accepted text, the results
// and the errors). A decoder keeps a 1024-slot cache of string and number values that carries over
// from one parse to the next, so repeated keys are recognised without re-hashing them.
// Thread rule: one thread at a time (every parse modifies the decoder's state).
class JSONDecoder {
 public:
  // Throws base::Exception (kInvalidArgumentException, "Invalid parse options.") when `options`
  // has a bit outside JCParseFlagsValid.
  explicit JSONDecoder(JCParseOptionFlags options = JCParseOptionNone);
  ~JSONDecoder();
  JSONDecoder(const JSONDecoder&) = delete;
  JSONDecoder& operator=(const JSONDecoder&) = delete;

  // +decoder / +decoderWithParseOptions:.
  static std::unique_ptr<JSONDecoder> decoder();
  static std::unique_ptr<JSONDecoder> decoderWithParseOptions(JCParseOptionFlags options);

  JCParseOptionFlags parseOptions() const;

  // Parses `length` bytes of UTF-8 at `string` into immutable containers. A null `string`
  // throws base::Exception (kInvalidArgumentException, "The string argument is NULL.").
  base::Result<base::Value> objectWithUTF8String(const char* string, size_t length);
  // The same with mutable containers at every depth.
  base::Result<base::Value> mutableObjectWithUTF8String(const char* string, size_t length);
  // The same over the bytes of `jsonData`.
  base::Result<base::Value> objectWithData(const base::Bytes& jsonData);
  base::Result<base::Value> mutableObjectWithData(const base::Bytes& jsonData);
  // Further names of the immutable operations.
  base::Result<base::Value> parseUTF8String(const char* string, size_t length) {
    return objectWithUTF8String(string, length);
  }
  base::Result<base::Value> parseJSONData(const base::Bytes& jsonData) {
    return objectWithData(jsonData);
  }

  // Empties the value cache (every slot and every age).
  void clearCache();

  // Diagnostics, for tests: the figures of the last parse, the cache's pseudo-random state, the
  // age of a cache slot and whether a slot holds a value (slot < 1024).
  const JCParseStatistics& lastParseStatistics() const;
  uint32_t cachePrngState() const;
  uint8_t cacheAge(size_t slot) const;
  bool cacheSlotHoldsValue(size_t slot) const;

  // Drops cached values whose stored bytes take more than max(`maxBytes`, 256) bytes, bounding
  // the memory a long-lived decoder keeps between parses.
  void trimCache(size_t maxBytes);

 private:
  base::Result<base::Value> parse(const char* string, size_t length, bool makeMutable);

  std::unique_ptr<JCParseState> parseState_;
};

}  // namespace portico::container::json
