#pragma once

#include <string>
#include <string_view>

namespace portico::plugins {

// A form field or file name as browsers write it into a part's Content-Disposition header: '"',
// CR and LF percent-escaped, so a name cannot end the header or the part. Reentrant.
inline std::string escapeFormName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace portico::plugins
