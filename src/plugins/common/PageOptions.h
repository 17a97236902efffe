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

// The text a value reads as where a page call's value is taken by its description: a text as it
// is, an integer in decimal, a real in its shortest form ("0.5", "116.397"), a boolean as "1" or
// "0", null as "<null>", an absent value (nullptr) as "(null)"; data, dates and containers by
// their debug rendering.
std::string descriptionOf(const base::Value* value);

}  // namespace portico::plugins
