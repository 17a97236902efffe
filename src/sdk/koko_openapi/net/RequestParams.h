#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/Value.h"
#include "platform/media/Image.h"

namespace portico::sdk::koko_openapi {

// One parameter of an Open API call: a text, raw data, a picture, or another value (the caller's
// user data, numbers).
using ParamValue = std::variant<std::string, base::Bytes, platform::Image, base::Value>;

// The parameters of an Open API call: keys in the order they were first set (the order they go
// on the wire), one value per key. Value type. Thread rule: as a std::vector.
class RequestParams {
 public:
  using Entry = std::pair<std::string, ParamValue>;

  RequestParams() = default;
  RequestParams(std::initializer_list<std::pair<std::string_view, std::string_view>> texts);

  size_t count() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const ParamValue* find(std::string_view key) const;
  // The text under `key`; none when absent or not a text.
  std::optional<std::string> text(std::string_view key) const;
  // Sets `key` (keeping its place when present).
  void set(std::string_view key, ParamValue value);
  void remove(std::string_view key);
  // Removes `key` and returns its value.
  std::optional<ParamValue> take(std::string_view key);
  std::vector<std::string> keys() const;
  const std::vector<Entry>& entries() const { return entries_; }

  // True when the value is a picture or raw data (sent as a file part, never in a query).
  static bool isFile(const ParamValue& value);
  // The value as the text a query or form carries: texts as they are, numbers in decimal;
  // none for files and values without a text form.
  static std::optional<std::string> textForm(const ParamValue& value);

 private:
  std::vector<Entry> entries_;
};

}  // namespace portico::sdk::koko_openapi
