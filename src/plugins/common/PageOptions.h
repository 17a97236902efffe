#pragma once

#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::plugins {

// The text under `key` of a page call's options when the value there is a text; null otherwise.
// The pointer lives as long as the options dictionary. Reentrant, no state.
inline const std::string* stringOption(const base::Dictionary& options, std::string_view key) {
  const base::Value* value = options.find(key);
  return value != nullptr ? value->asString() : nullptr;
}

}  // namespace portico::plugins
