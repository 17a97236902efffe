#include "analytics/KJSONDeserializer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/Hex.h"
#include "base/Text.h"
#include "platform/text/TextEncoding.h"

namespace portico::analytics {
namespace {

bool isWhitespace(char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNumberByte(char c) {
  return isDigit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// Appends `digit` to `value` unless that passes the largest unsigned 64-bit value.
bool accumulate(uint64_t& value, int digit) {
  if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
  value = value * 10 + digit;
  return true;
}

std::optional<KJSONNumber> decimalPath(std::string_view run) {
  double value = 0;
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  if (ec != std::errc() || end == run.data()) return std::nullopt;
  return KJSONNumber{KJSONNumberKind::kDecimal, base::Value(value)};
}

// FNV-1a over the decoded bytes of a string.
uint64_t hashBytes(std::string_view bytes) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::optional<uint32_t> hexUnit(std::string_view text, size_t at) {
  if (text.size() < at + 4) return std::nullopt;
  uint32_t unit = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int digit = base::hexDigitValue(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<uint32_t>(digit);
  }
  return unit;
}

// A snippet piece as text: the bytes as UTF-8, with a character cut at either end dropped.
std::string snippetPiece(std::string_view bytes) {
  std::string piece(bytes);
  while (!piece.empty() && !base::text::isValidUtf8(piece)) {
    // Drop a partial character at the end first, then at the start.
    size_t back = piece.size();
    while (back > 0 && (static_cast<unsigned char>(piece[back - 1]) & 0xC0) == 0x80) --back;
    if (back > 0 && static_cast<unsigned char>(piece[back - 1]) >= 0xC0) {
      piece.erase(back - 1);
    } else {
      piece.erase(0, 1);
    }
  }
  return piece;
}

}  // namespace

std::optional<KJSONNumber> scanKJSONNumberRun(std::string_view run) {
  size_t i = 0;
  const size_t n = run.size();
  if (n == 0) return std::nullopt;
  bool negative = false;
  if (run[0] == '-') {
    negative = true;
    ++i;
  }
  uint64_t integer = 0;
  bool integerDigits = false;
  for (; i < n && isDigit(run[i]); ++i) {
    if (!accumulate(integer, run[i] - '0')) return decimalPath(run);
    integerDigits = true;
  }
  uint64_t fraction = 0;
  int fractionDigits = 0;
  if (i < n && run[i] == '.') {
    ++i;
    for (; i < n && isDigit(run[i]); ++i) {
      if (fraction > 1844674407370955160ull) return decimalPath(run);
      fraction = fraction * 10 + static_cast<uint64_t>(run[i] - '0');
      ++fractionDigits;
    }
  }
  if (!integerDigits && fractionDigits == 0) return std::nullopt;
  uint64_t exponent = 0;
  bool negativeExponent = false;
  if (i < n) {
    if (run[i] != 'e' && run[i] != 'E') return std::nullopt;
    ++i;
    if (i < n && (run[i] == '+' || run[i] == '-')) {
      negativeExponent = run[i] == '-';
      ++i;
    }
    for (; i < n; ++i) {
      if (!isDigit(run[i])) return std::nullopt;
      if (!accumulate(exponent, run[i] - '0')) return decimalPath(run);
    }
  }
  if (exponent == 0 && fraction == 0) {
    if (negative) {
      if (integer > 9223372036854775806ull) return decimalPath(run);
      return KJSONNumber{KJSONNumberKind::kSigned,
                         base::Value::integer(-static_cast<int64_t>(integer))};
    }
    return KJSONNumber{KJSONNumberKind::kUnsigned, base::Value::unsignedInteger(integer)};
  }
  double value = static_cast<double>(integer);
  if (fractionDigits > 0) {
    value += static_cast<double>(fraction) / std::pow(10.0, fractionDigits);
  }
  if (negative) value = -value;
  if (value != 0 && exponent != 0) {
    double power = static_cast<double>(exponent);
    value *= std::pow(10.0, negativeExponent ? -power : power);
  }
  if (std::isinf(value) || std::isnan(value)) return decimalPath(run);
  return KJSONNumber{KJSONNumberKind::kDouble, base::Value(value)};
}

void KJSONDeserializer::fail(base::Error* error, int64_t code, std::string_view description) const {
  if (!error) return;
  size_t position = std::min(current_, text_.size());
  int64_t lines = 0;
  std::optional<size_t> lastBreak;
  for (size_t i = 0; i < position; ++i) {
    if (text_[i] == '\n' || text_[i] == '\r') {
      ++lines;
      lastBreak = i;
    }
  }
  int64_t character =
      lastBreak ? static_cast<int64_t>(position - *lastBreak) + 1 : static_cast<int64_t>(position);
  size_t before = position > 20 ? position - 20 : 0;
  std::string snippet = snippetPiece(std::string_view(text_).substr(before, position - before)) +
                        "!HERE>!" + snippetPiece(std::string_view(text_).substr(position, 20));
  auto info = base::Dictionary::make();
  if (!description.empty()) info->set(base::kLocalizedDescriptionKey, base::Value(description));
  info->set("line", base::Value::integer(lines));
  info->set("character", base::Value::integer(character));
  info->set("location", base::Value::integer(static_cast<int64_t>(current_)));
  info->set("snippet", base::Value(snippet));
  *error =
      base::Error(kKJSONDeserializerErrorDomain, code, info->copy(base::Mutability::Immutable));
}

bool KJSONDeserializer::setData(std::shared_ptr<const base::Bytes> data, base::Error* error) {
  if (data == held_) {
    current_ = 0;
    fail(error, -11, "Have no data to scan.");
    return false;
  }
  held_ = std::move(data);
  const base::Bytes& bytes = *held_;
  std::optional<platform::text::Encoding> encoding;
  if (bytes.size() >= 4) {
    uint8_t b0 = bytes[0], b1 = bytes[1], b2 = bytes[2], b3 = bytes[3];
    using platform::text::Encoding;
    if (b0 == 0 && b2 == 0 && b3 != 0) {
      encoding = b1 == 0 ? Encoding::UTF32BE : Encoding::UTF16BE;
    } else if (b0 != 0 && b1 == 0 && b3 == 0) {
      encoding = b2 == 0 ? Encoding::UTF32LE : Encoding::UTF16LE;
    } else if (b0 != 0 && b1 == 0 && b3 != 0) {
      // UTF-8 as it stands.
    } else if ((b0 == 0 && b1 == 0 && b2 == 0xFE && b3 == 0xFF) ||
               (b0 == 0xFF && b1 == 0xFE && b2 == 0 && b3 == 0)) {
      encoding = Encoding::UTF32;
    } else if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE)) {
      encoding = Encoding::UTF16;
    }
  }
  if (encoding) {
    base::Result<std::string> converted = platform::text::decode(bytes, *encoding);
    if (!converted.ok()) {
      text_.clear();
      current_ = 0;
      fail(error, -12, {});
      return false;
    }
    text_ = std::move(*converted);
  } else {
    text_.assign(bytes.begin(), bytes.end());
  }
  current_ = 0;
  depth_ = 0;
  scratch_.clear();
  scratch_.shrink_to_fit();
  return true;
}

void KJSONDeserializer::skipWhitespace() {
  while (!atEnd() && isWhitespace(byte())) ++current_;
}

std::optional<base::Value> KJSONDeserializer::scanValue(base::Error* error) {
  skipWhitespace();
  if (atEnd()) {
    fail(error, -15, "Could not read JSON object, input exhausted.");
    return std::nullopt;
  }
  char c = byte();
  switch (c) {
    case '{':
      return scanDictionary(error);
    case '[':
      return scanArray(error);
    case '"':
    case '\'': {
      std::optional<std::string> text = scanString(error);
      if (!text) return std::nullopt;
      return base::Value(std::move(*text));
    }
    default:
      break;
  }
  if (c == '-' || isDigit(c)) return scanNumber(error);
  static constexpr std::string_view kWords[] = {"true", "false", "null"};
  for (std::string_view word : kWords) {
    if (c != word[0]) continue;
    if (std::string_view(text_).substr(current_, word.size()) != word) break;
    current_ += word.size();
    if (word == "true") return base::Value(true);
    if (word == "false") return base::Value(false);
    return nullObject_ ? *nullObject_ : base::Value();
  }
  fail(error, -15, "Could not scan object. Character not a valid JSON character.");
  return std::nullopt;
}

std::optional<base::Value> KJSONDeserializer::scanDictionary(base::Error* error) {
  size_t entry = current_;
  skipWhitespace();
  if (atEnd() || byte() != '{') {
    fail(error, -101,
         "Could not scan dictionary. Dictionary that does not start with '{' character.");
    return std::nullopt;
  }
  if (depth_ >= kMaxDepth) {
    current_ = entry;
    fail(error, -104, "Could not scan dictionary. Failed to scan a value.");
    return std::nullopt;
  }
  ++depth_;
  ++current_;
  auto dict = base::Dictionary::make();
  auto failAt = [&](int64_t code, std::string_view description) {
    --depth_;
    current_ = entry;
    fail(error, code, description);
    return std::nullopt;
  };
  if (atEnd() || byte() != '}') {
    while (true) {
      skipWhitespace();
      if (!atEnd() && byte() == '}') break;
      std::optional<std::string> key = scanString(nullptr);
      if (!key) return failAt(-102, "Could not scan dictionary. Failed to scan a key.");
      skipWhitespace();
      if (atEnd() || byte() != ':') {
        return failAt(-103,
                      "Could not scan dictionary. Key was not terminated with a ':' character.");
      }
      ++current_;
      std::optional<base::Value> value = scanValue(nullptr);
      if (!value) return failAt(-104, "Could not scan dictionary. Failed to scan a value.");
      if (nullObject_ || !value->isNull()) dict->set(*key, std::move(*value));
      skipWhitespace();
      if (!atEnd() && byte() == ',') {
        ++current_;
        skipWhitespace();
        if (!atEnd() && byte() == '}') break;
        continue;
      }
      if (!atEnd() && byte() == '}') break;
      return failAt(-106, "kJSONDeserializerErrorCode_DictionaryKeyValuePairNoDelimiter");
    }
  }
  ++current_;
  --depth_;
  if (options_ & kKJSONDeserializationOptionsMutableContainers) return base::Value(dict);
  return base::Value(dict->copy(base::Mutability::Immutable));
}

std::optional<base::Value> KJSONDeserializer::scanArray(base::Error* error) {
  size_t entry = current_;
  skipWhitespace();
  if (atEnd() || byte() != '[') {
    fail(error, -201, "Could not scan array. Array not started by a '[' character.");
    return std::nullopt;
  }
  if (depth_ >= kMaxDepth) {
    current_ = entry;
    fail(error, -202, "Could not scan array. Could not scan a value.");
    return std::nullopt;
  }
  ++depth_;
  ++current_;
  skipWhitespace();
  auto array = base::Array::make();
  while (true) {
    if (!atEnd() && byte() == ']') break;
    std::optional<base::Value> value = scanValue(nullptr);
    if (!value) {
      --depth_;
      current_ = entry;
      fail(error, -202, "Could not scan array. Could not scan a value.");
      return std::nullopt;
    }
    array->append(std::move(*value));
    skipWhitespace();
    if (!atEnd() && byte() == ',') {
      ++current_;
      skipWhitespace();
      continue;
    }
    if (atEnd() || byte() != ']') {
      --depth_;
      current_ = entry;
      fail(error, -204, "Could not scan array. Array not terminated by a ']' character.");
      return std::nullopt;
    }
    break;
  }
  ++current_;
  --depth_;
  if (options_ & kKJSONDeserializationOptionsMutableContainers) return base::Value(array);
  return base::Value(array->copy(base::Mutability::Immutable));
}

std::optional<std::string> KJSONDeserializer::scanString(base::Error* error) {
  if (atEnd() || byte() != '"') {
    fail(error, -301, "Could not scan string constant. String not started by a '\"' character.");
    return std::nullopt;
  }
  size_t open = current_;
  ++current_;
  if (scratch_.capacity() < 8192) scratch_.reserve(8192);
  scratch_.clear();
  while (true) {
    if (atEnd()) {
      fail(error, -304, "Could not scan string constant. No terminating double quote character.");
      return std::nullopt;
    }
    char c = byte();
    if (c == '"') break;
    if (c != '\\') {
      size_t run = text_.find_first_of("\"\\", current_);
      if (run == std::string::npos) run = text_.size();
      scratch_.append(text_, current_, run - current_);
      current_ = run;
      continue;
    }
    ++current_;
    if (atEnd()) {
      fail(error, -304, "Could not scan string constant. No terminating double quote character.");
      return std::nullopt;
    }
    char escape = byte();
    switch (escape) {
      case '"':
      case '/':
      case '\\':
        scratch_ += escape;
        ++current_;
        continue;
      case 'b':
        scratch_ += '\x08';
        ++current_;
        continue;
      case 'f':
        scratch_ += '\x0C';
        ++current_;
        continue;
      case 'n':
        scratch_ += '\x0A';
        ++current_;
        continue;
      case 'r':
        scratch_ += '\x0D';
        ++current_;
        continue;
      case 't':
        scratch_ += '\x09';
        ++current_;
        continue;
      case 'u': {
        ++current_;
        auto badEscape = [&] {
          fail(error, -305, "Could not decode string escape code.");
          return std::nullopt;
        };
        std::optional<uint32_t> unit = hexUnit(text_, current_);
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return badEscape();
        current_ += 4;
        uint32_t codePoint = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          if (text_.size() < current_ + 6 || text_[current_] != '\\' ||
              text_[current_ + 1] != 'u') {
            return badEscape();
          }
          std::optional<uint32_t> low = hexUnit(text_, current_ + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return badEscape();
          current_ += 6;
          codePoint = 0x10000 + (*unit - 0xD800) * 0x400 + (*low - 0xDC00);
        }
        base::text::appendUtf8(scratch_, codePoint);
        continue;
      }
      default:
        if (options_ & kKJSONDeserializationOptionsLaxEscapeCodes) {
          if (escape != 0) scratch_ += escape;
          ++current_;
          continue;
        }
        current_ = open;
        fail(error, -303, "Could not scan string constant. Unknown escape code.");
        return std::nullopt;
    }
  }
  ++current_;
  if (!base::text::isValidUtf8(scratch_)) {
    fail(error, -306, "Could not create string.");
    return std::nullopt;
  }
  if (scratch_.size() < 80) {
    // Short strings (keys above all) are kept once per reader and handed out again.
    uint64_t hash = hashBytes(scratch_);
    auto found = strings_.find(hash);
    if (found != strings_.end() && found->second == scratch_) return found->second;
    strings_[hash] = scratch_;
  }
  return scratch_;
}

std::optional<base::Value> KJSONDeserializer::scanNumber(base::Error* error) {
  skipWhitespace();
  size_t start = current_;
  while (!atEnd() && isNumberByte(byte())) ++current_;
  std::optional<KJSONNumber> number =
      current_ == start
          ? std::nullopt
          : scanKJSONNumberRun(std::string_view(text_).substr(start, current_ - start));
  if (!number) {
    fail(error, -401, "Could not scan number constant.");
    return std::nullopt;
  }
  return std::move(number->value);
}

std::optional<base::Value> KJSONDeserializer::deserialize(std::shared_ptr<const base::Bytes> data,
                                                          base::Error* error) {
  if (!setData(std::move(data), error)) return std::nullopt;
  base::Error readError;
  std::optional<base::Value> value = scanValue(&readError);
  if (value) {
    if (options_ & kKJSONDeserializationOptionsAllowFragments) {
      if (value->isNull()) value = nullObject_;
    } else if (!value->isArray() && !value->isDictionary()) {
      fail(error, -16, "Scanning fragments not allowed.");
      return std::nullopt;
    }
  }
  skipWhitespace();
  if (!atEnd()) {
    fail(error, -17, "Did not consume all data.");
    return std::nullopt;
  }
  if (!value && error) *error = readError;
  return value;
}

std::optional<base::Value> KJSONDeserializer::deserialize(std::string_view text,
                                                          base::Error* error) {
  return deserialize(std::make_shared<const base::Bytes>(text.begin(), text.end()), error);
}

std::optional<base::Value> KJSONDeserializer::deserializeAsDictionary(
    std::shared_ptr<const base::Bytes> data, base::Error* error) {
  if (!setData(std::move(data), error)) return std::nullopt;
  return scanDictionary(error);
}

std::optional<base::Value> KJSONDeserializer::deserializeAsArray(
    std::shared_ptr<const base::Bytes> data, base::Error* error) {
  if (!setData(std::move(data), error)) return std::nullopt;
  return scanArray(error);
}

std::optional<base::Value> dictionaryWithJSONData(std::shared_ptr<const base::Bytes> data,
                                                  base::Error* error) {
  return KJSONDeserializer::deserializer()->deserialize(std::move(data), error);
}

std::optional<base::Value> dictionaryWithJSONString(const std::optional<std::string>& text,
                                                    base::Error* error) {
  if (!text) return dictionaryWithJSONData(nullptr, error);
  return dictionaryWithJSONData(std::make_shared<const base::Bytes>(text->begin(), text->end()),
                                error);
}

}  // namespace portico::analytics
