// Reads arbitrary text as a number in the C form, whole and as a leading number. Whatever is read
// is written back in every form; the shortest form reads back as the same number, the leading
// length stays within the text, and a whole-text number is the leading number of the same text.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/Number.h"

using namespace portico::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t length = 0;
  std::optional<double> leading = parseLeadingReal(text, &length);
  if (leading) {
    if (length == 0 || length > text.size()) std::abort();
    if (std::isnan(*leading)) std::abort();  // the C form spells no NaN
    std::optional<double> back = parseReal(formatShortest(*leading));
    if (std::isfinite(*leading) && (!back || *back != *leading)) std::abort();
    static_cast<void>(formatFixed(*leading, static_cast<int>(size % 20)));
    static_cast<void>(formatGeneral(*leading, static_cast<int>(size % 20)));
  }
  std::optional<double> whole = parseReal(text);
  if (whole && (!leading || length != text.size() || *whole != *leading)) std::abort();
  size_t floatLength = 0;
  static_cast<void>(parseLeadingFloat(text, &floatLength));
  if (floatLength > text.size()) std::abort();
  return 0;
}
