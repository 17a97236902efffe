#pragma once

#include <string>
#include <string_view>

#include "base/Value.h"
#include "plugins/common/PageOptions.h"

namespace portico::plugins {

// Helpers the utility plug-ins share for reading page options. Reentrant, no state.

// The text a value reads as where the plug-ins take "the description" of an option: a text as it
// is, an integer in decimal, a real in its shortest form ("0.5", "116.397"), a boolean as "1" or
// "0", null as "<null>", an absent value (nullptr) as "(null)"; data, dates and containers by
// their debug rendering.
std::string descriptionOf(const base::Value* value);

// The callback id of a call: element 0 of the arguments, read in place, as its description; empty
// when there are no arguments.
std::string callbackIdOf(const base::Array& arguments);

}  // namespace portico::plugins
