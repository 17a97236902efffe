#pragma once

#include <string>

#include "base/Value.h"
#include "plugins/common/PageOptions.h"

namespace portico::plugins {

// Helpers the utility plug-ins share for reading page options (with descriptionOf and
// stringOption of the common helpers). Reentrant, no state.

// The callback id of a call: element 0 of the arguments, read in place, as its description; empty
// when there are no arguments.
std::string callbackIdOf(const base::Array& arguments);

}  // namespace portico::plugins
