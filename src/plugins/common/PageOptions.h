#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"

namespace portico::plugins {

// The text under `key` of a page call's options when the value there is a text; empty otherwise.
// The view lives as long as the options dictionary holds that value. Reentrant, no state.
inline std::optional<std::string_view> stringOption(const base::Dictionary& options,
                                                    std::string_view key) {
  const base::Value* value = options.find(key);
  if (value == nullptr) return std::nullopt;
  return value->asString();
}

// The text a value reads as where a page call's value is taken by its description: a text as it
// is, an integer in decimal, a real in its shortest form ("0.5", "116.397"), a boolean as "1" or
// "0", null as "<null>", an absent value (nullptr) as "(null)"; data, dates and containers by
// their debug rendering.
std::string descriptionOf(const base::Value* value);

// The text at `index` of a page call's arguments when there is a text there; empty otherwise.
// The view lives as long as the arguments array holds that value. Reentrant, no state.
inline std::optional<std::string_view> stringArgument(const base::Array& arguments, size_t index) {
  if (index >= arguments.count()) return std::nullopt;
  return arguments.at(index).asString();
}

// The text at `index` of a page call's arguments, copied; empty when there is no text there (a
// callback id read in place is textArgument(arguments, 0)). Reentrant, no state.
inline std::string textArgument(const base::Array& arguments, size_t index) {
  return std::string(stringArgument(arguments, index).value_or(std::string_view()));
}

// Removes element 0 of a page call's arguments and returns it as the call's callback id: empty when
// the arguments are empty or that element is not a text. Throws base::Exception when the arguments
// are immutable and not empty.
std::string popCallbackId(base::Array& arguments);

// The number a page option or argument stands for, as the platform's number reading does: a
// number (a boolean is 0 or 1), or the number at the start of a text; 0 for anything else.
inline double numberValue(const base::Value& value) {
  if (value.isNumber()) return value.doubleValue();
  if (std::optional<std::string_view> text = value.asString()) {
    // Leading blanks and a plus sign are skipped; the number is read whatever the locale.
    std::string_view rest = *text;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    double number = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), number);
    return std::isfinite(number) ? number : 0;
  }
  return 0;
}

// The same as a whole number, cut toward zero (0 for what does not fit).
inline int64_t integerValue(const base::Value& value) {
  double number = std::trunc(numberValue(value));
  return number > -9.2e18 && number < 9.2e18 ? static_cast<int64_t>(number) : 0;
}

}  // namespace portico::plugins
