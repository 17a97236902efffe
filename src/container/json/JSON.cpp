#include "container/json/JSON.h"

#include <array>
#include <memory>

#include "container/json/JCSerializer.h"
#include "container/json/JSONDecoder.h"

namespace portico::container::json {
namespace {

// Cached values larger than this are dropped after each call so a thread keeps little memory.
constexpr size_t kRetainedCacheBytes = 256;

// One decoder per thread and parse options (strict parsing, and the bridge's loose Unicode, are
// the paths taken on every call): making a decoder (and its 1024-slot cache) per call would cost
// more than decoding a bridge command. Values are values, so nothing a caller sees depends on
// what the cache held before.
base::Result<base::Value> decode(const char* bytes, size_t length, JCParseOptionFlags options,
                                 bool makeMutable) {
  static const char kEmpty = 0;
  if (bytes == nullptr) bytes = &kEmpty;
  if ((options & ~JCParseFlagsValid) != 0) {
    JSONDecoder refused(options);  // throws the usage fault
  }
  // One decoder per option set and thread: its scratch is reused call after call without a lock.
  thread_local std::array<std::unique_ptr<JSONDecoder>, JCParseFlagsValid + 1> decoders;
  std::unique_ptr<JSONDecoder>& decoder = decoders[options];
  if (!decoder) decoder = JSONDecoder::decoderWithParseOptions(options);
  base::Result<base::Value> result = makeMutable
                                         ? decoder->mutableObjectWithUTF8String(bytes, length)
                                         : decoder->objectWithUTF8String(bytes, length);
  decoder->trimCache(kRetainedCacheBytes);
  return result;
}

base::Result<base::Bytes> asBytes(base::Result<std::string> text) {
  PORTICO_TRY_ASSIGN(const std::string s, std::move(text));
  return base::Bytes(s.begin(), s.end());
}

// What a top-level value of JSONString must be: a string or a container.
JCEncodeOptionFlags topLevelKind(const base::Value& value) {
  return value.isString() ? JCEncodeOptionStringObj : JCEncodeOptionCollectionObj;
}

}  // namespace

base::Result<base::Value> objectFromJSONString(std::string_view text, JCParseOptionFlags options) {
  return decode(text.data(), text.size(), options, false);
}

base::Result<base::Value> mutableObjectFromJSONString(std::string_view text,
                                                      JCParseOptionFlags options) {
  return decode(text.data(), text.size(), options, true);
}

base::Result<base::Value> objectFromJSONData(const base::Bytes& data, JCParseOptionFlags options) {
  return decode(reinterpret_cast<const char*>(data.data()), data.size(), options, false);
}

base::Result<base::Value> mutableObjectFromJSONData(const base::Bytes& data,
                                                    JCParseOptionFlags options) {
  return decode(reinterpret_cast<const char*>(data.data()), data.size(), options, true);
}

base::Result<std::string> JSONString(const base::Value& value) {
  if (value.isString()) return detail::stringJSONString(value, JCSerializeOptionNone, true);
  return JSONStringWithOptions(value, JCSerializeOptionNone, JCUnsupportedFormatter());
}

base::Result<std::string> JSONStringBetween(std::string_view prefix, const base::Value& value,
                                            std::string_view suffix) {
  return JCSerializer::serializeObject(value, JCSerializeOptionNone,
                                       JCEncodeOptionAsString | topLevelKind(value),
                                       JCUnsupportedFormatter(), prefix, suffix);
}

base::Status useJSONStringBetween(std::string_view prefix, const base::Value& value,
                                  std::string_view suffix,
                                  const std::function<void(std::string_view)>& use) {
  return JCSerializer::serializeInto(value, JCSerializeOptionNone,
                                     JCEncodeOptionAsString | topLevelKind(value),
                                     JCUnsupportedFormatter(), prefix, suffix, use);
}

base::Status useJSONValueBetween(std::string_view prefix, const base::Value& value,
                                 std::string_view suffix,
                                 const std::function<void(std::string_view)>& use) {
  // Neither top-level kind is asked for, so any value is written as it would be inside a container.
  return JCSerializer::serializeInto(value, JCSerializeOptionNone, JCEncodeOptionAsString,
                                     JCUnsupportedFormatter(), prefix, suffix, use);
}

base::Result<std::string> JSONStringWithOptions(const base::Value& value,
                                                JCSerializeOptionFlags options,
                                                const JCUnsupportedFormatter& formatter) {
  return JCSerializer::serializeObject(
      value, options, JCEncodeOptionAsString | JCEncodeOptionCollectionObj, formatter);
}

base::Result<std::string> detail::stringJSONString(const base::Value& value,
                                                   JCSerializeOptionFlags options,
                                                   bool includeQuotes) {
  JCEncodeOptionFlags encodeOption = JCEncodeOptionAsString | JCEncodeOptionStringObj;
  if (!includeQuotes) encodeOption |= JCEncodeOptionStringObjTrimQuotes;
  return JCSerializer::serializeObject(value, options, encodeOption, JCUnsupportedFormatter());
}

base::Result<base::Bytes> JSONData(const base::Value& value) {
  if (value.isString()) return detail::stringJSONData(value, JCSerializeOptionNone, true);
  return JSONDataWithOptions(value, JCSerializeOptionNone, JCUnsupportedFormatter());
}

base::Result<base::Bytes> JSONDataWithOptions(const base::Value& value,
                                              JCSerializeOptionFlags options,
                                              const JCUnsupportedFormatter& formatter) {
  return asBytes(JCSerializer::serializeObject(
      value, options, JCEncodeOptionAsData | JCEncodeOptionCollectionObj, formatter));
}

base::Result<base::Bytes> detail::stringJSONData(const base::Value& value,
                                                 JCSerializeOptionFlags options,
                                                 bool includeQuotes) {
  JCEncodeOptionFlags encodeOption = JCEncodeOptionAsData | JCEncodeOptionStringObj;
  if (!includeQuotes) encodeOption |= JCEncodeOptionStringObjTrimQuotes;
  return asBytes(
      JCSerializer::serializeObject(value, options, encodeOption, JCUnsupportedFormatter()));
}

}  // namespace portico::container::json
