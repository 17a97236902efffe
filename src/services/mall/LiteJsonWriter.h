#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/Error.h"
#include "base/Value.h"
#include "services/mall/LiteJsonBase.h"

namespace portico::services::mall {

// Writes values as JSON text for the points-mall client. Only an object or an array is written at
// the top level. Compact by default (no white space at all, keys in the dictionary's order);
// `humanReadable` puts each element or entry on its own line indented by two spaces per level and
// writes " : " between key and value; `sortKeys` orders keys by their bytes. Strings escape only
// the quotation mark, the backslash and control characters ("/" and non-ASCII text stay as they
// are). Numbers are written locale-independently in a form that reads back to the same value;
// NaN and infinities fail. One object serves one call at a time.
class LiteJsonWriter : public LiteJsonBase {
 public:
  // A value written in place of one the writer cannot write (a date, data, or a top-level value
  // that is no container). Returns empty when it has no stand-in for the value.
  using ProxyForJson = std::function<std::optional<base::Value>(const base::Value& value)>;

  // The JSON text of `value`, or empty on failure (the trace says why).
  std::optional<std::string> stringWithObject(const base::Value& value);
  // The same; on failure `error` (when given) receives the last error of the trace.
  std::optional<std::string> stringWithObject(const base::Value& value, base::Error* error);

  bool sortKeys() const { return sortKeys_; }
  void setSortKeys(bool sort) { sortKeys_ = sort; }
  bool humanReadable() const { return humanReadable_; }
  void setHumanReadable(bool readable) { humanReadable_ = readable; }
  // The optional stand-in hook (none by default).
  void setProxyForJson(ProxyForJson proxy) { proxyForJson_ = std::move(proxy); }

 private:
  bool writeContainer(const base::Value& value, std::string& out);
  bool writeValue(const base::Value& value, std::string& out);
  bool writeArray(const base::Array& array, std::string& out);
  bool writeObject(const base::Dictionary& object, std::string& out);
  void writeIndent(std::string& out) const;

  bool sortKeys_ = false;
  bool humanReadable_ = false;
  ProxyForJson proxyForJson_;
};

// Appends `text` to `out` as a JSON string literal with the writer's escapes.
void appendLiteJsonString(std::string& out, std::string_view text);

}  // namespace portico::services::mall
