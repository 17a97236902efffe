#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/Result.h"
#include "base/Value.h"
#include "container/json/JSON.h"

namespace portico::container::json {

// Encode options: set by the entry points of JSON.h; they choose the result kind and what the
// top-level value must be.
using JCEncodeOptionFlags = uint64_t;
inline constexpr JCEncodeOptionFlags JCEncodeOptionAsData = 1;
inline constexpr JCEncodeOptionFlags JCEncodeOptionAsString = 2;
inline constexpr JCEncodeOptionFlags JCEncodeOptionAsTypeMask = 7;
// The top-level value must be an array or a dictionary.
inline constexpr JCEncodeOptionFlags JCEncodeOptionCollectionObj = 8;
// The top-level value must be a string.
inline constexpr JCEncodeOptionFlags JCEncodeOptionStringObj = 16;
// Strings are written without their surrounding quote characters.
inline constexpr JCEncodeOptionFlags JCEncodeOptionStringObjTrimQuotes = 32;

// Writes JSON text. Values of the kinds string, number (booleans, integers, reals), dictionary,
// array and null are written; data and dates go to the formatter once per value. Containers nest
// at most 512 deep, and a container that contains itself is refused
// ("Unable to serialize object class <class> that contains itself."). Each serialization has its
// own state; nothing is shared. Thread rule: any thread; the value must not change meanwhile.
class JCSerializer {
 public:
  // Serializes `object` with the serialize `options` and `encodeOption` (which must name the result
  // kind, data 1 or string 2, else "Unknown encode as type."). Returns the text (UTF-8 bytes) or
  // the first error (domain kJCErrorDomain, code -1). JCEncodeOptionCollectionObj together with
  // JCEncodeOptionStringObj or JCEncodeOptionStringObjTrimQuotes is a programming error. `prefix`
  // and `suffix` are written unchanged before and after the text, in the same buffer.
  static base::Result<std::string> serializeObject(const base::Value& object,
                                                   JCSerializeOptionFlags options,
                                                   JCEncodeOptionFlags encodeOption,
                                                   const JCUnsupportedFormatter& formatter,
                                                   std::string_view prefix = {},
                                                   std::string_view suffix = {});
  // The same, handing the text to `use` instead: it sees the serializer's own buffer, valid only
  // during the call, so that a large text is not copied. `use` is not called on an error.
  static base::Status serializeInto(const base::Value& object, JCSerializeOptionFlags options,
                                    JCEncodeOptionFlags encodeOption,
                                    const JCUnsupportedFormatter& formatter,
                                    std::string_view prefix, std::string_view suffix,
                                    const std::function<void(std::string_view)>& use);
};

}  // namespace portico::container::json
