#pragma once

#include <string>
#include <string_view>

namespace portico::platform::net {

// The MIME type for a file name extension (without the dot, any letter case), as the platform's
// file-type mapping gives it; "application/octet-stream" for an unknown or empty extension.
// Thread-safe.
std::string mimeTypeForPathExtension(std::string_view extension);

}  // namespace portico::platform::net
