#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Error.h"
#include "base/Value.h"

namespace portico::analytics {

inline constexpr const char* kKJSONSerializerErrorDomain = "KJSONSerializerErrorDomain";
// Option bit of the writer: escape "/" as "\/".
inline constexpr uint64_t kKJSONSerializationOptionsEscapeSlash = 1;

// The analytics agent's JSON writer: compact output (no whitespace between tokens), dictionaries
// in their own key order, strings with only the double quote, the backslash, the five usual
// control characters (and "/" with option 1) escaped; every other byte passes unchanged, except
// the zero byte, which is written as \u0000 so that a text is never cut short. Booleans give
// true/false; integers their decimal text; data its UTF-8 text as a string. Failures give an empty
// result and, when asked, an error of kKJSONSerializerErrorDomain: -1 for a value of a kind JSON
// has no form for (a date), -2 for a value that produced nothing (data that is not UTF-8, or a
// container holding such a value). One thread at a time.
class KJSONSerializer {
 public:
  KJSONSerializer() = default;
  static std::unique_ptr<KJSONSerializer> serializer() {
    return std::make_unique<KJSONSerializer>();
  }

  std::optional<std::string> serializeObject(const base::Value& object, base::Error* error);
  std::optional<std::string> serializeNull(const base::Value& object, base::Error* error);
  std::optional<std::string> serializeNumber(const base::Value& number, base::Error* error);
  std::optional<std::string> serializeString(std::string_view text, base::Error* error);
  std::optional<std::string> serializeArray(const base::Array& array, base::Error* error);
  std::optional<std::string> serializeDictionary(const base::Dictionary& dictionary,
                                                 base::Error* error);
  // True for the kinds serializeObject() writes (containers are not looked into).
  bool isValidJSONObject(const base::Value& object) const;

  uint64_t options() const { return options_; }
  void setOptions(uint64_t options) { options_ = options; }

 private:
  uint64_t options_ = 0;
};

}  // namespace portico::analytics
