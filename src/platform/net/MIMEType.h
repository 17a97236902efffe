#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace portico::platform::net {

// The MIME type for a file name extension (without the dot, any letter case), as the platform's
// file-type mapping gives it; "application/octet-stream" for an unknown or empty extension.
// Thread-safe.
std::string mimeTypeForPathExtension(std::string_view extension);

// The MIME type the same mapping gives for `extension` (without the dot, any letter case), or
// nothing when the mapping does not know it. Thread-safe.
std::optional<std::string> knownMimeTypeForPathExtension(std::string_view extension);

}  // namespace portico::platform::net
