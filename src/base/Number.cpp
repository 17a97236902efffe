#include "base/Number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace portico::base {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Writes with std::to_chars into a buffer that grows until the text fits (a fixed form of 1e308
// with many decimals needs hundreds of characters).
template <typename Write>
std::string written(size_t room, Write write) {
  std::string out(room, '\0');
  for (;;) {
    std::to_chars_result r = write(out.data(), out.data() + out.size());
    if (r.ec == std::errc()) {
      out.resize(static_cast<size_t>(r.ptr - out.data()));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

// The decimal exponent of the number spelled by `digits` (a sign already removed), used to tell
// an overflow from an underflow when std::from_chars finds the number out of range: the power of
// ten of its first significant digit. `digits` is a well-formed decimal number.
long long decimalMagnitude(std::string_view digits) {
  size_t end = 0;  // the end of the digits and the point
  size_t integerDigits = 0;
  bool seenPoint = false;
  for (; end < digits.size() && (isDigit(digits[end]) || digits[end] == '.'); ++end) {
    if (digits[end] == '.') {
      seenPoint = true;
    } else if (!seenPoint) {
      ++integerDigits;
    }
  }
  // The first significant digit's place: each leading zero moves it one place down.
  long long place = static_cast<long long>(integerDigits) - 1;
  for (size_t j = 0; j < end && (digits[j] == '0' || digits[j] == '.'); ++j) {
    if (digits[j] == '0') --place;
  }
  if (end < digits.size() && (digits[end] == 'e' || digits[end] == 'E')) {
    size_t k = end + 1;
    bool negative = false;
    if (k < digits.size() && (digits[k] == '+' || digits[k] == '-')) negative = digits[k++] == '-';
    long long exponent = 0;
    for (; k < digits.size() && isDigit(digits[k]); ++k) {
      // Beyond this the answer no longer changes.
      if (exponent < 1000000000) exponent = exponent * 10 + (digits[k] - '0');
    }
    place += negative ? -exponent : exponent;
  }
  return place;
}

template <typename T>
std::optional<T> leading(std::string_view text, size_t* length) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Only the plain decimal form: std::from_chars would read "inf" and "nan" too.
  const bool startsNumber =
      i < text.size() &&
      (isDigit(text[i]) || (text[i] == '.' && i + 1 < text.size() && isDigit(text[i + 1])));
  if (!startsNumber) return std::nullopt;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  T value = 0;
  std::from_chars_result r = std::from_chars(first, last, value, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    std::string_view digits(first, static_cast<size_t>(r.ptr - first));
    value = decimalMagnitude(digits) > 0 ? std::numeric_limits<T>::infinity() : T{0};
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  if (length != nullptr) *length = static_cast<size_t>(r.ptr - text.data());
  return negative ? -value : value;
}

}  // namespace

std::string formatShortest(double value) {
  return written(32,
                 [value](char* first, char* last) { return std::to_chars(first, last, value); });
}

std::string formatFixed(double value, int decimals) {
  if (decimals < 0) decimals = 6;
  return written(static_cast<size_t>(decimals) + 32, [=](char* first, char* last) {
    return std::to_chars(first, last, value, std::chars_format::fixed, decimals);
  });
}

std::string formatGeneral(double value, int precision) {
  if (precision < 0) precision = 6;
  return written(static_cast<size_t>(precision) + 32, [=](char* first, char* last) {
    return std::to_chars(first, last, value, std::chars_format::general, precision);
  });
}

std::optional<double> parseReal(std::string_view text) {
  size_t length = 0;
  std::optional<double> value = leading<double>(text, &length);
  if (!value || length != text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseLeadingReal(std::string_view text, size_t* length) {
  return leading<double>(text, length);
}

std::optional<float> parseLeadingFloat(std::string_view text, size_t* length) {
  return leading<float>(text, length);
}

}  // namespace portico::base
