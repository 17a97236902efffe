#pragma once

#include <optional>
#include <string_view>

#include "base/Error.h"
#include "base/Value.h"
#include "services/mall/LiteJsonBase.h"

namespace portico::services::mall {

// Reads JSON text into values for the points-mall client. Its rules are its own, not the
// container's codec's: only an object or an array is accepted at the top level, a missing comma
// between elements or entries is accepted ("[1 2]" gives two elements), a later duplicate key
// replaces the earlier value, and failures leave the chained error trace of LiteJsonBase.
// Numbers: a literal without fraction or exponent is a signed 64-bit integer, or an unsigned one
// when it only fits that (exact either way); every other number is a real. Containers are mutable.
// The text is read up to its first zero byte. One object serves one call at a time.
class LiteJsonParser : public LiteJsonBase {
 public:
  // The dictionary or array that `text` holds, or empty on failure (the trace says why; an absent
  // text fails with code 12 "Input was 'nil'").
  std::optional<base::Value> objectWithString(std::optional<std::string_view> text);
  // The same; on failure `error` (when given) receives the last error of the trace.
  std::optional<base::Value> objectWithString(std::optional<std::string_view> text,
                                              base::Error* error);

 private:
  unsigned char peek() const { return at_ < text_.size() ? text_[at_] : 0; }
  void skipWhitespace();
  bool parseValue(base::Value& out);
  bool parseArray(base::Value& out);
  bool parseObject(base::Value& out);
  bool parseString(std::string& out);
  bool parseUnicodeEscape(std::string& out);
  bool scanHexQuad(uint32_t& value);
  bool parseNumber(base::Value& out);

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace portico::services::mall
