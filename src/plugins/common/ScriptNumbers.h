#pragma once

#include <charconv>
#include <string>

namespace portico::plugins {

// `value` written with `decimals` digits after a point, as printf's "%.<decimals>f" writes it in
// the C locale, whatever the process's locale ("nan" and "inf" as printf writes them).
// Reentrant, no state.
inline std::string scriptFixed(double value, int decimals) {
  char buffer[400];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

}  // namespace portico::plugins
