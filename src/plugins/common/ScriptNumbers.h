#pragma once

#include <string>

#include "base/Number.h"

namespace portico::plugins {

// `value` written with `decimals` digits after a point, as printf's "%.<decimals>f" writes it in
// the C locale, whatever the process's locale ("nan" and "inf" as printf writes them).
// Reentrant, no state.
inline std::string scriptFixed(double value, int decimals) {
  return base::formatFixed(value, decimals);
}

}  // namespace portico::plugins
