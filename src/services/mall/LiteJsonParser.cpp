/*
 * Recursive-descent reader that moves one cursor, at_, through text_. objectWithString() resets
 * trace, depth and cursor, then parseValue() looks at the next byte and hands over to the string,
 * number, array or object method; the last two call parseValue() again for their contents. On
 * success a method leaves at_ just past what it read. On failure it returns false with the cause
 * already on the trace, and the containers add their own context as the calls unwind.
 */
#include "services/mall/LiteJsonParser.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <string>

#include "base/Hex.h"
#include "base/Text.h"

namespace portico::services::mall {

using base::Value;

namespace {

// Wider than the JSON standard, whose white space has no vertical tab or form feed.
bool isWhitespace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// The bytes that end a run of plain string content: the quotation mark, the backslash and the
// control characters 0x01-0x1F (the zero byte ends the text itself).
bool isStopByte(unsigned char c) { return c == '"' || c == '\\' || (c >= 0x01 && c <= 0x1F); }

// The formats used here take one byte value, so their messages fit the buffer; snprintf() would
// cut a longer one.
std::string hexMessage(const char* format, unsigned value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

std::optional<Value> LiteJsonParser::objectWithString(std::optional<std::string_view> text) {
  clearErrorTrace();
  if (!text) {
    addErrorWithCode(kLiteJsonNilInput, "Input was 'nil'");
    return std::nullopt;
  }
  depth_ = 0;
  text_ = *text;
  // peek() reports the end of the text as 0, so a real zero byte must not be reachable. Cutting
  // here lets the other methods test for 0 alone.
  if (size_t zero = text_.find('\0'); zero != std::string_view::npos) text_ = text_.substr(0, zero);
  at_ = 0;
  Value value;
  bool ok = parseValue(value);
  if (ok) {
    skipWhitespace();
    // This test comes before the container test, so "1 2" is reported as garbage (code 10), while
    // "1" alone is a fragment (code 4).
    if (at_ < text_.size()) {
      addErrorWithCode(kLiteJsonGarbage, "Garbage after JSON");
      ok = false;
    } else if (!value.isDictionary() && !value.isArray()) {
      addErrorWithCode(kLiteJsonNotJson, "Valid fragment, but not JSON");
      ok = false;
    }
  }
  // The view only borrows the caller's bytes, so it is dropped before returning.
  text_ = {};
  if (!ok) return std::nullopt;
  return value;
}

std::optional<Value> LiteJsonParser::objectWithString(std::optional<std::string_view> text,
                                                      base::Error* error) {
  std::optional<Value> value = objectWithString(text);
  if (!value) reportLastError(error);
  return value;
}

void LiteJsonParser::skipWhitespace() {
  while (isWhitespace(peek())) ++at_;
}

bool LiteJsonParser::parseValue(Value& out) {
  skipWhitespace();
  unsigned char c = peek();
  if (c == 0) {
    addErrorWithCode(kLiteJsonEndOfInput, "Unexpected end of string");
    return false;
  }
  // The leading byte is consumed here, so parseString(), parseArray() and parseObject() start just
  // after it. parseNumber() needs the sign or first digit itself, so that branch steps back by
  // one.
  ++at_;
  switch (c) {
    case '"': {
      std::string s;
      if (!parseString(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[':
      return parseArray(out);
    case '{':
      return parseObject(out);
    case '+':
      addErrorWithCode(kLiteJsonBadNumber, "Leading + disallowed in number");
      return false;
    case 't':
    case 'f':
    case 'n': {
      // The first letter is already consumed, so only the remainder is compared. Near the end of
      // the text substr() gives a shorter piece, which fails the comparison.
      std::string_view rest = c == 't' ? "rue" : c == 'f' ? "alse" : "ull";
      if (text_.substr(at_, rest.size()) != rest) {
        addErrorWithCode(kLiteJsonExpected, c == 't'   ? "Expected 'true'"
                                            : c == 'f' ? "Expected 'false'"
                                                       : "Expected 'null'");
        return false;
      }
      at_ += rest.size();
      out = c == 't' ? Value(true) : c == 'f' ? Value(false) : Value();
      return true;
    }
    default:
      if (c == '-' || isDigit(c)) {
        --at_;
        return parseNumber(out);
      }
      addErrorWithCode(kLiteJsonExpected, "Unrecognised leading character");
      return false;
  }
}

bool LiteJsonParser::parseArray(Value& out) {
  // The level is left again only on success. A failure abandons the whole text, and the next call
  // sets depth_ back to 0.
  if (!enterLevel()) return false;
  base::ArrayRef array = base::Array::make();
  for (;;) {
    // The end is tested before white space is skipped. "[1 " stops here with code 11, because the
    // space was skipped after the element; "[ " passes this test, fails in parseValue() with code
    // 11 and gets code 3 on top.
    if (peek() == 0) {
      addErrorWithCode(kLiteJsonEndOfInput, "End of input while parsing array");
      return false;
    }
    skipWhitespace();
    if (peek() == ']') {
      ++at_;
      leaveLevel();
      out = Value(array);
      return true;
    }
    Value element;
    if (!parseValue(element)) {
      addErrorWithCode(kLiteJsonExpected, "Expected value while parsing array");
      return false;
    }
    array->append(std::move(element));
    skipWhitespace();
    // A comma is skipped when present but not demanded, so the loop just reads on without one. The
    // look ahead for ']' is needed because the top of the loop would accept it as a normal end and
    // let "[1,]" through. A leading comma, as in "[,1]", fails in parseValue().
    if (peek() == ',') {
      ++at_;
      skipWhitespace();
      if (peek() == ']') {
        addErrorWithCode(kLiteJsonTrailingComma, "Trailing comma disallowed in array");
        return false;
      }
    }
  }
}

bool LiteJsonParser::parseObject(Value& out) {
  if (!enterLevel()) return false;
  base::DictionaryRef object = base::Dictionary::make();
  for (;;) {
    // As in parseArray(), this runs before white space is skipped, so "{ " passes it and fails
    // below with code 3 for the missing key.
    if (peek() == 0) {
      addErrorWithCode(kLiteJsonEndOfInput, "End of input while parsing object");
      return false;
    }
    skipWhitespace();
    if (peek() == '}') {
      ++at_;
      leaveLevel();
      out = Value(object);
      return true;
    }
    std::string key;
    if (peek() != '"') {
      addErrorWithCode(kLiteJsonExpected, "Object key string expected");
      return false;
    }
    // parseString() expects to start after the opening quotation mark, which parseValue() has
    // consumed for string values but nobody has for keys.
    ++at_;
    if (!parseString(key)) {
      addErrorWithCode(kLiteJsonExpected, "Object key string expected");
      return false;
    }
    skipWhitespace();
    if (peek() != ':') {
      addErrorWithCode(kLiteJsonExpected, "Expected ':' separating key and value");
      return false;
    }
    ++at_;
    Value value;
    if (!parseValue(value)) {
      // Naming the key at each level lets the trace spell out the path to the bad value, innermost
      // key first.
      addErrorWithCode(kLiteJsonExpected, "Object value expected for key: " + key);
      return false;
    }
    object->set(key, std::move(value));
    skipWhitespace();
    // The same rule as in parseArray(): {"a":1 "b":2} gives two entries, and only a comma directly
    // before '}' is an error.
    if (peek() == ',') {
      ++at_;
      skipWhitespace();
      if (peek() == '}') {
        addErrorWithCode(kLiteJsonTrailingComma, "Trailing comma disallowed in object");
        return false;
      }
    }
  }
}

bool LiteJsonParser::parseString(std::string& out) {
  // A run of plain content up to the closing quotation mark is taken in one step.
  size_t end = at_;
  while (end < text_.size() && !isStopByte(text_[end])) ++end;
  // An empty string, an escape, a control character or a missing quotation mark falls through to
  // the loop below. at_ has not moved by then, so the loop starts again from the first byte.
  if (end > at_ && end < text_.size() && text_[end] == '"') {
    out.assign(text_.substr(at_, end - at_));
    at_ = end + 1;
    return true;
  }
  out.clear();
  for (;;) {
    // Each pass copies one plain run, then handles the byte that stopped it: end of text, closing
    // quotation mark, raw control character or backslash.
    end = at_;
    while (end < text_.size() && !isStopByte(text_[end])) ++end;
    out.append(text_.substr(at_, end - at_));
    at_ = end;
    unsigned char c = peek();
    if (c == 0) {
      addErrorWithCode(kLiteJsonEndOfInput, "Unexpected EOF while parsing string");
      return false;
    }
    ++at_;
    if (c == '"') return true;
    if (c != '\\') {
      addErrorWithCode(kLiteJsonControlChar, hexMessage("Unescaped control character '0x%x'", c));
      return false;
    }
    unsigned char e = peek();
    // When the text ends after the backslash, e is 0 and at_ stays put; the default case then
    // reports an illegal escape '0x0'.
    if (e != 0) ++at_;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += static_cast<char>(e);
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        if (!parseUnicodeEscape(out)) {
          addErrorWithCode(kLiteJsonBadUnicode, "Broken unicode character");
          return false;
        }
        break;
      default:
        addErrorWithCode(kLiteJsonBadEscape, hexMessage("Illegal escape sequence '0x%x'", e));
        return false;
    }
  }
}

// Reads exactly four hexadecimal digits, most significant first: "00e9" takes value through 0, 0,
// 0xe and 0xe9.
bool LiteJsonParser::scanHexQuad(uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = base::hexDigitValue(static_cast<char>(peek()));
    if (digit < 0) {
      // Both errors go on the trace, the second chained to the first, and parseString() adds a
      // third for the broken character.
      addErrorWithCode(kLiteJsonBadUnicode, "Missing hex digit in quad");
      addErrorWithCode(kLiteJsonBadUnicode, "Missing hex quad");
      return false;
    }
    ++at_;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

bool LiteJsonParser::parseUnicodeEscape(std::string& out) {
  uint32_t high = 0;
  if (!scanHexQuad(high)) return false;
  // A low surrogate cannot come first, so it is refused before the range test below, which would
  // otherwise take it for a plain code point.
  if (high >= 0xDC00 && high <= 0xDFFF) {
    addErrorWithCode(kLiteJsonBadUnicode, "Invalid high character in surrogate pair");
    return false;
  }
  if (high < 0xD800 || high > 0xDBFF) {
    base::text::appendUtf8(out, high);
    return true;
  }
  if (text_.substr(at_, 2) != "\\u") {
    addErrorWithCode(kLiteJsonBadUnicode, "Missing low character in surrogate pair");
    return false;
  }
  at_ += 2;
  uint32_t low = 0;
  if (!scanHexQuad(low)) return false;
  if (low < 0xDC00 || low > 0xDFFF) {
    addErrorWithCode(kLiteJsonBadUnicode, "Invalid low surrogate char");
    return false;
  }
  // Each half carries ten bits. For D83D and DE00 this is 0x3D * 0x400 + 0x200 + 0x10000 =
  // 0x1F600.
  base::text::appendUtf8(out, (high - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000);
  return true;
}

// Checks the literal against the number grammar first and converts it afterwards, so from_chars()
// sees only forms already accepted here.
bool LiteJsonParser::parseNumber(Value& out) {
  size_t start = at_;
  bool negative = peek() == '-';
  if (negative) ++at_;
  // A zero may stand alone or before a fraction or exponent: "0", "-0.5" and "0e1" pass, "01" and
  // "-01" fail.
  if (peek() == '0') {
    ++at_;
    if (isDigit(peek())) {
      addErrorWithCode(kLiteJsonBadNumber, "Leading 0 disallowed in number");
      return false;
    }
  } else if (isDigit(peek())) {
    while (isDigit(peek())) ++at_;
  } else {
    addErrorWithCode(kLiteJsonBadNumber, "No digits after initial minus");
    return false;
  }
  size_t digitsEnd = at_;
  bool integral = true;
  if (peek() == '.') {
    integral = false;
    ++at_;
    if (!isDigit(peek())) {
      addErrorWithCode(kLiteJsonBadNumber, "No digits after decimal point");
      return false;
    }
    while (isDigit(peek())) ++at_;
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    ++at_;
    if (peek() == '+' || peek() == '-') ++at_;
    if (!isDigit(peek())) {
      addErrorWithCode(kLiteJsonBadNumber, "No digits after exponent");
      return false;
    }
    while (isDigit(peek())) ++at_;
  }
  std::string_view literal = text_.substr(start, at_ - start);
  if (integral) {
    // The magnitude, as long as it fits 64 unsigned bits.
    size_t first = start + (negative ? 1 : 0);
    std::string_view digits = text_.substr(first, digitsEnd - first);
    uint64_t magnitude = 0;
    // A magnitude beyond 64 bits makes from_chars() fail, and the literal then goes on to the
    // double conversion below.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec == std::errc() && end == digits.data() + digits.size()) {
      constexpr uint64_t kMaxSigned = std::numeric_limits<int64_t>::max();
      if (!negative && magnitude <= kMaxSigned) {
        out = Value::integer(static_cast<int64_t>(magnitude));
        return true;
      }
      // The negative range reaches one further, to 9223372036854775808. The subtraction is
      // unsigned and wraps, so even that magnitude turns into the smallest int64_t without signed
      // overflow. A larger negative literal becomes a double.
      if (negative && magnitude <= kMaxSigned + 1) {
        out = Value::integer(static_cast<int64_t>(0 - magnitude));
        return true;
      }
      // Only magnitudes above the signed maximum get here, from 9223372036854775808 to
      // 18446744073709551615.
      if (!negative) {
        out = Value::unsignedInteger(magnitude);
        return true;
      }
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // An exponent out of range, as in 1e999, fails here and does not become infinity.
  if (ec != std::errc() || end != literal.data() + literal.size()) {
    addErrorWithCode(kLiteJsonBadNumber, "Failed creating decimal instance");
    return false;
  }
  out = Value(value);
  return true;
}

}  // namespace portico::services::mall
