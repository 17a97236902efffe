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

// Whether the media type `mimeType` (without parameters, any letter case, white space around it
// ignored) is JSON: "application/json", "text/json" or a type with the "+json" suffix
// ("application/problem+json"). Thread-safe.
bool isJSONMIMEType(std::string_view mimeType);

// Whether the media type `mimeType` (as for isJSONMIMEType) is XML: "text/xml",
// "application/xml" or a type with the "+xml" suffix ("application/soap+xml"). Thread-safe.
bool isXMLMIMEType(std::string_view mimeType);

}  // namespace portico::platform::net
