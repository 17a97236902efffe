#pragma once

#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::plugins::social {

// The callback id of a page call: element 0 of the arguments when it is a text; empty otherwise.
inline std::string callbackIdOf(const base::Array& arguments) {
  if (arguments.empty()) return {};
  const std::string* text = arguments.at(0).asString();
  return text != nullptr ? *text : std::string();
}

// The text under `key` when the value there is a text; null otherwise.
inline const std::string* stringOption(const base::Dictionary& options, std::string_view key) {
  const base::Value* value = options.find(key);
  return value != nullptr ? value->asString() : nullptr;
}

}  // namespace portico::plugins::social
