#include "plugins/common/FileURI.h"

#include "base/Log.h"
#include "base/Text.h"

namespace portico::plugins {
namespace {

// Bytes that may not stand in a URI as themselves: controls, space, non-ASCII and the characters
// RFC 3986 leaves out ('[' and ']' only belong in an IPv6 host).
bool mayNotStandInURI(unsigned char c) {
  static constexpr std::string_view kExcluded = "\"<>\\^`{|}[]";
  return c <= 0x20 || c >= 0x7f || kExcluded.find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> pathFromFileURI(std::string_view text) {
  constexpr std::string_view kScheme = "file:";
  if (text.size() < kScheme.size() ||
      !base::text::equalsIgnoringCase(text.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(kScheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    // Another machine's file is none of this one's.
    if (!host.empty() && !base::text::equalsIgnoringCase(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (!rest.starts_with("/")) return std::nullopt;

  bool raw = false;
  size_t escapes = 0;
  size_t strayPercents = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (c == '\0' || c == '?' || c == '#') return std::nullopt;
    if (mayNotStandInURI(c)) raw = true;
    if (c == '%') {
      if (i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
        // "%2F" would split one name in two; no name holds a "/" or a NUL.
        int byte = hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]);
        if (byte == '/' || byte == 0) return std::nullopt;
        ++escapes;
      } else {
        ++strayPercents;
      }
    }
  }
  if (escapes == 0) return std::string(rest);  // both spellings read the same path
  // An escape in a text that is no URI (or beside a '%' that is no escape) may be a name's own
  // "%XX": the text names two files, and neither is taken.
  if (raw || strayPercents > 0) return std::nullopt;
  return base::text::percentDecodeBytes(rest);
}

bool isNameForPage(std::string_view name) { return base::text::isValidUtf8(name); }

std::string keepNamesForPage(std::vector<std::string>& names, std::string_view folder) {
  size_t left = std::erase_if(names, [](const std::string& name) { return !isNameForPage(name); });
  if (left == 0) return {};
  return "Left out of the listing of '" + base::logField(folder) + "': " + std::to_string(left) +
         " entries whose names are not UTF-8";
}

}  // namespace portico::plugins
