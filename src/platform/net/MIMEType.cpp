/*
 * Maps file name extensions to MIME types through one fixed table, and recognises JSON and XML
 * media types by exact name or by suffix. The look-up that may find nothing owns the table, and
 * the other look-up wraps it with a generic binary type as the fallback. Both media type tests go
 * through one helper and differ only in the names and the suffix they hand it.
 */
#include "platform/net/MIMEType.h"

#include <initializer_list>
#include <utility>

#include "base/Text.h"

namespace portico::platform::net {

std::optional<std::string> knownMimeTypeForPathExtension(std::string_view extension) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"txt", "text/plain"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"js", "application/javascript"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"plist", "application/x-plist"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/x-gzip"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/x-wav"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"csv", "text/csv"},
  };
  // The table is lower case and compared exactly, so "HTML" must be lowered to find "html";
  // ".html" with its dot finds nothing.
  const std::string lower = base::text::toLower(extension);
  for (const auto& [ext, type] : kTypes) {
    if (lower == ext) return std::string(type);
  }
  return std::nullopt;
}

std::string mimeTypeForPathExtension(std::string_view extension) {
  return knownMimeTypeForPathExtension(extension).value_or("application/octet-stream");
}

namespace {

// Whether `mimeType` is one of `types` or ends in `suffix`, without regard to case.
bool isMIMETypeOf(std::string_view mimeType, std::initializer_list<std::string_view> types,
                  std::string_view suffix) {
  const std::string type = base::text::toLower(base::text::trim(mimeType));
  for (std::string_view t : types) {
    if (type == t) return true;
  }
  const size_t slash = type.find('/');
  // At least one character must stand between the slash and the suffix: "image/svg+xml" passes,
  // while "application/+xml" fails because its 16 characters do not exceed 11 + 1 + 4.
  return slash != std::string::npos && type.size() > slash + 1 + suffix.size() &&
         type.ends_with(suffix);
}

}  // namespace

bool isJSONMIMEType(std::string_view mimeType) {
  return isMIMETypeOf(mimeType, {"application/json", "text/json"}, "+json");
}

bool isXMLMIMEType(std::string_view mimeType) {
  return isMIMETypeOf(mimeType, {"text/xml", "application/xml"}, "+xml");
}

}  // namespace portico::platform::net
