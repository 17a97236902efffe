#pragma once

#include <string_view>

#include "base/Error.h"

// Error values shared by the storage module's implementation files.
namespace portico::platform::plist {

// A property list or archive that cannot be parsed.
base::Error corruptError(std::string_view detail);
// A value that has no property-list form (null, a non-text dictionary key, nesting too deep).
base::Error invalidValueError(std::string_view detail);
// A failed file operation; `posixError` is the errno value.
base::Error fileError(int64_t code, std::string_view path, int posixError);

}  // namespace portico::platform::plist
