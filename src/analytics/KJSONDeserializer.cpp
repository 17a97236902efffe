/*
 * Reads a JSON document in one pass into base::Value. A read goes through setData or setText,
 * which settle the encoding and rewind the cursor current_, then through scanners that call each
 * other for nested values, and then finishDocument. Unfinished members and elements of all open
 * containers share two stacks, members_ and elements_, on which each container owns what lies
 * above the size it found. Nested scans get no error pointer, so only the outermost scan can
 * describe a failure. Keys and medium-length strings come from caches that outlive a document.
 */
#include "analytics/KJSONDeserializer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // Tested before multiplying, since unsigned arithmetic would wrap silently. From
  // 1844674407370955161 a digit 5 still fits, giving exactly 18446744073709551615, while a 6 is
  // refused and value stays as it was.
  if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
  value = value * 10 + digit;
  return true;
}

// Fallback for what the integer arithmetic cannot carry: 18446744073709551616 comes back as a
// double. Beyond the range of double, as with 1e999, from_chars reports an error and the number is
// refused.
std::optional<KJSONNumber> decimalPath(std::string_view run) {
  double value = 0;
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  if (ec != std::errc() || end == run.data()) return std::nullopt;
  return KJSONNumber{KJSONNumberKind::kDecimal, base::Value(value)};
}

// The length of the run of bytes from `p` before the first '"' or '\\' (or `end`); sets `*high`
// when the run holds a byte above 0x7F.
size_t plainRun(const char* p, const char* end, bool* high) {
  const char* start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto stops = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash))));
    auto tops = static_cast<unsigned>(_mm_movemask_epi8(chunk));
    if (stops != 0) {
      unsigned at = static_cast<unsigned>(__builtin_ctz(stops));
      // Only bytes before the stop count: with the quote at index 3 the mask is 0b111, so a
      // non-ASCII byte after the string does not set high.
      if ((tops & ((1u << at) - 1)) != 0) *high = true;
      return static_cast<size_t>(p - start) + at;
    }
    if (tops != 0) *high = true;
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') break;
    if (c >= 0x80) *high = true;
  }
  return static_cast<size_t>(p - start);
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

// Reads sign, whole digits, fraction and exponent in turn, and hands the whole run to decimalPath
// when a part outgrows this arithmetic. Leading zeros and a missing digit on one side of the dot
// are accepted: 007 is 7 and -.5 is -0.5. A second dot, as in 1.2.3, gives nothing.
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
      // At this bound any next digit still fits: 1844674407370955160 followed by 9 gives
      // 18446744073709551609, below the 64-bit maximum.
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
  // A fraction of zeros does not make a double: 2.0 and 3e0 are integers, while 1e5 has an
  // exponent and becomes the double 100000.
  if (exponent == 0 && fraction == 0) {
    if (negative) {
      // The bound keeps the conversion to int64_t and the negation in range; -9223372036854775806
      // is the lowest value kept as an integer.
      if (integer > 9223372036854775806ull) return decimalPath(run);
      return KJSONNumber{KJSONNumberKind::kSigned,
                         base::Value::integer(-static_cast<int64_t>(integer))};
    }
    return KJSONNumber{KJSONNumberKind::kUnsigned, base::Value::unsignedInteger(integer)};
  }
  double value = static_cast<double>(integer);
  // Leading zeros of the fraction survive only in the digit count: 1.05 has fraction 5 and two
  // digits, so 1 + 5/100.
  if (fractionDigits > 0) {
    value += static_cast<double>(fraction) / std::pow(10.0, fractionDigits);
  }
  if (negative) value = -value;
  // Zero is left alone because zero times an infinite power is NaN: 0e999 stays 0.
  if (value != 0 && exponent != 0) {
    double power = static_cast<double>(exponent);
    value *= std::pow(10.0, negativeExponent ? -power : power);
  }
  // The power alone can overflow where the number does not: 0.1e309 becomes infinite here, yet
  // decimalPath reads it as 1e308.
  if (std::isinf(value) || std::isnan(value)) return decimalPath(run);
  return KJSONNumber{KJSONNumberKind::kDouble, base::Value(value)};
}

// Describes the place under the cursor, so current_ must be set to the position to report before
// the call. A null error returns at once, which spares nested scans the walk over the text and the
// snippet.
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
  // The snippet shows up to 20 bytes on each side of the position, and either cut may fall inside
  // a UTF-8 character, hence snippetPiece.
  size_t before = position > 20 ? position - 20 : 0;
  std::string snippet = snippetPiece(text_.substr(before, position - before)) + "!HERE>!" +
                        snippetPiece(text_.substr(position, 20));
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
  if (!data || data == held_) {
    current_ = 0;
    fail(error, -11, "Have no data to scan.");
    return false;
  }
  // text_ is only a view, so the reader must share ownership of the bytes for as long as it may
  // look at them.
  held_ = std::move(data);
  return setText(std::string_view(reinterpret_cast<const char*>(held_->data()), held_->size()),
                 error);
}

// Guesses the encoding from the first four bytes, relying on a document starting with ASCII
// characters or a byte order mark, then points text_ at UTF-8. Fewer than four bytes are taken as
// UTF-8.
bool KJSONDeserializer::setText(std::string_view bytes, base::Error* error) {
  std::optional<platform::text::Encoding> encoding;
  if (bytes.size() >= 4) {
    auto b0 = static_cast<uint8_t>(bytes[0]), b1 = static_cast<uint8_t>(bytes[1]),
         b2 = static_cast<uint8_t>(bytes[2]), b3 = static_cast<uint8_t>(bytes[3]);
    using platform::text::Encoding;
    // An ASCII character is padded with zeros in the wider encodings: 00 5B 00 5D is UTF-16BE, 00
    // 00 00 5B is UTF-32BE.
    if (b0 == 0 && b2 == 0 && b3 != 0) {
      encoding = b1 == 0 ? Encoding::UTF32BE : Encoding::UTF16BE;
    } else if (b0 != 0 && b1 == 0 && b3 == 0) {
      encoding = b2 == 0 ? Encoding::UTF32LE : Encoding::UTF16LE;
    } else if (b0 != 0 && b1 == 0 && b3 != 0) {
      // UTF-8 as it stands.
    } else if ((b0 == 0 && b1 == 0 && b2 == 0xFE && b3 == 0xFF) ||
               (b0 == 0xFF && b1 == 0xFE && b2 == 0 && b3 == 0)) {
      // The four-byte marks are tested before the two-byte ones, because FF FE 00 00 also begins
      // with the UTF-16 mark FF FE.
      encoding = Encoding::UTF32;
    } else if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE)) {
      encoding = Encoding::UTF16;
    }
  }
  current_ = 0;
  depth_ = 0;
  if (encoding) {
    base::Result<std::string> converted = platform::text::decode(
        base::Bytes(reinterpret_cast<const uint8_t*>(bytes.data()),
                    reinterpret_cast<const uint8_t*>(bytes.data()) + bytes.size()),
        *encoding);
    if (!converted.ok()) {
      // The old view may point at bytes already released, and fail reads text_ for its snippet, so
      // it is emptied first.
      text_ = {};
      fail(error, -12, {});
      return false;
    }
    converted_ = std::move(*converted);
    text_ = converted_;
  } else {
    text_ = bytes;
  }
  // The table is replaced only between documents, once it holds more than 4096 keys or 64 KiB of
  // key text, so that keys do not pile up from one document to the next.
  if (!keyTable_ || keyTable_->texts.size() > 4096 || keyTable_->bytes > (size_t{64} << 10)) {
    // A table that dictionaries still share is left to them; new keys go to a new one.
    keyTable_ = std::make_shared<KJSONKeyTable>();
    if (!keySlots_) keySlots_ = std::make_unique<CachedKey[]>(kKeySlots);
    // Slots point into the old table, which may vanish with its last dictionary, so they are all
    // cleared with it.
    std::fill_n(keySlots_.get(), kKeySlots, CachedKey{});
  }
  if (!texts_) texts_ = std::make_unique<CachedText[]>(kTextCacheSlots);
  return true;
}

// Buffers are kept for the next document unless this one stretched them far; swapping with an
// empty one frees the storage, which clear() would keep.
void KJSONDeserializer::finishDocument() {
  if (scratch_.capacity() > (size_t{1} << 20)) std::string().swap(scratch_);
  if (members_.capacity() > 65536) std::vector<Member>().swap(members_);
  if (elements_.capacity() > 65536) std::vector<base::Value>().swap(elements_);
  members_.clear();
  elements_.clear();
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
      std::string_view text;
      if (!scanString(&text, error)) return std::nullopt;
      // The view may lie in scratch_, which a later string overwrites, so it is turned into a
      // value at once.
      return stringValue(text);
    }
    default:
      break;
  }
  if (c == '-' || isDigit(c)) return scanNumber(error);
  static constexpr std::string_view kWords[] = {"true", "false", "null"};
  for (std::string_view word : kWords) {
    if (c != word[0]) continue;
    if (text_.substr(current_, word.size()) != word) break;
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
  // Every nested container is a further recursive call, so this limit bounds the stack. depth_ has
  // not been raised yet and needs no undoing.
  if (depth_ >= kMaxDepth) {
    current_ = entry;
    fail(error, -104, "Could not scan dictionary. Failed to scan a value.");
    return std::nullopt;
  }
  ++depth_;
  ++current_;
  // Members of enclosing dictionaries lie below base and must stay untouched: with two outer
  // members waiting, a nested one starts at 2 and cuts the stack back to 2.
  const size_t base = members_.size();
  // Undoes everything since entry: drops this dictionary's members, leaves the depth level and
  // puts the cursor back, so the error points at where the scan began.
  auto failAt = [&](int64_t code, std::string_view description) {
    members_.resize(base);
    --depth_;
    current_ = entry;
    fail(error, code, description);
    return std::nullopt;
  };
  if (atEnd() || byte() != '}') {
    while (true) {
      skipWhitespace();
      if (!atEnd() && byte() == '}') break;
      std::string_view keyBytes;
      if (!scanString(&keyBytes, nullptr)) {
        return failAt(-102, "Could not scan dictionary. Failed to scan a key.");
      }
      const CachedKey& key = internKey(keyBytes);
      // The text pointer and hash are copied out because a nested dictionary's key may overwrite
      // this cache slot before the member is stored.
      const std::string* keyText = key.text;
      uint64_t keyHash = key.hash;
      skipWhitespace();
      if (atEnd() || byte() != ':') {
        return failAt(-103,
                      "Could not scan dictionary. Key was not terminated with a ':' character.");
      }
      ++current_;
      std::optional<base::Value> value = scanValue(nullptr);
      if (!value) return failAt(-104, "Could not scan dictionary. Failed to scan a value.");
      // Null members are dropped unless a null object is set: {"a":null} gives an empty
      // dictionary. Arrays keep their nulls.
      if (nullObject_ || !value->isNull())
        members_.push_back({keyText, keyHash, std::move(*value)});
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
  auto dict = std::make_shared<KJSONDictionary>(
      keyTable_, members_.size() - base,
      (options_ & kKJSONDeserializationOptionsMutableContainers) != 0);
  // A key whose hash bit no earlier key set is new: only the others are looked for.
  uint64_t seen = 0;
  for (size_t i = base; i < members_.size(); ++i) {
    Member& member = members_[i];
    // The top six bits of the hash pick one of 64 bits. A repeated key has the same hash and so
    // always finds its bit set.
    uint64_t bit = uint64_t{1} << (member.hash >> 58);
    dict->put(member.key, member.hash, (seen & bit) != 0, std::move(member.value));
    seen |= bit;
  }
  members_.resize(base);
  return base::Value(base::DictionaryRef(std::move(dict)));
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
  const size_t base = elements_.size();
  auto failAt = [&](int64_t code, std::string_view description) {
    elements_.resize(base);
    --depth_;
    current_ = entry;
    fail(error, code, description);
    return std::nullopt;
  };
  while (true) {
    // Checked on each round, so both [] and the trailing comma in [1,] end here; [,1] fails in
    // scanValue.
    if (!atEnd() && byte() == ']') break;
    std::optional<base::Value> value = scanValue(nullptr);
    if (!value) return failAt(-202, "Could not scan array. Could not scan a value.");
    elements_.push_back(std::move(*value));
    skipWhitespace();
    if (!atEnd() && byte() == ',') {
      ++current_;
      skipWhitespace();
      continue;
    }
    if (atEnd() || byte() != ']') {
      return failAt(-204, "Could not scan array. Array not terminated by a ']' character.");
    }
    break;
  }
  ++current_;
  --depth_;
  std::vector<base::Value> values(std::make_move_iterator(elements_.begin() + base),
                                  std::make_move_iterator(elements_.end()));
  elements_.resize(base);
  return base::Value(base::Array::make(std::move(values),
                                       (options_ & kKJSONDeserializationOptionsMutableContainers)
                                           ? base::Mutability::Mutable
                                           : base::Mutability::Immutable));
}

// Hands out a view, not a copy: into text_ when the string has no escape, otherwise into scratch_,
// where it lasts until the next string with an escape is read.
bool KJSONDeserializer::scanString(std::string_view* out, base::Error* error) {
  if (atEnd() || byte() != '"') {
    fail(error, -301, "Could not scan string constant. String not started by a '\"' character.");
    return false;
  }
  size_t open = current_;
  ++current_;
  const char* end = text_.data() + text_.size();
  bool high = false;
  size_t run = plainRun(text_.data() + current_, end, &high);
  if (current_ + run < text_.size() && text_[current_ + run] == '"') {
    // No escape: the bytes as they stand.
    std::string_view bytes = text_.substr(current_, run);
    current_ += run + 1;
    // Pure ASCII needs no UTF-8 check, so the check runs only when plainRun saw a high byte.
    if (high && !base::text::isValidUtf8(bytes)) {
      fail(error, -306, "Could not create string.");
      return false;
    }
    *out = bytes;
    return true;
  }
  scratch_.assign(text_.data() + current_, run);
  current_ += run;
  while (true) {
    if (atEnd()) {
      fail(error, -304, "Could not scan string constant. No terminating double quote character.");
      return false;
    }
    char c = byte();
    if (c == '"') break;
    if (c != '\\') {
      run = plainRun(text_.data() + current_, end, &high);
      scratch_.append(text_.data() + current_, run);
      current_ += run;
      continue;
    }
    ++current_;
    if (atEnd()) {
      fail(error, -304, "Could not scan string constant. No terminating double quote character.");
      return false;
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
          return false;
        };
        std::optional<uint32_t> unit = hexUnit(text_, current_);
        // A low surrogate cannot come first; a high one must be followed directly by an escaped
        // low one.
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
        // Always well-formed UTF-8: surrogates never get here alone.
        base::text::appendUtf8(scratch_, codePoint);
        continue;
      }
      default:
        // With the lax option the backslash is dropped and the character kept, so \q reads as q; a
        // zero byte is left out.
        if (options_ & kKJSONDeserializationOptionsLaxEscapeCodes) {
          if (escape != 0) scratch_ += escape;
          if (static_cast<unsigned char>(escape) >= 0x80) high = true;
          ++current_;
          continue;
        }
        current_ = open;
        fail(error, -303, "Could not scan string constant. Unknown escape code.");
        return false;
    }
  }
  ++current_;
  if (high && !base::text::isValidUtf8(scratch_)) {
    fail(error, -306, "Could not create string.");
    return false;
  }
  *out = scratch_;
  return true;
}

// For 9 to 16 bytes the two loads overlap or meet and cover the whole text: with 10 bytes they
// hold 0 to 7 and 2 to 9. Longer texts have a middle the probe does not see.
KJSONDeserializer::Probe KJSONDeserializer::probeOf(std::string_view text) {
  Probe probe;
  probe.size = text.size();
  if (text.size() > 8) {
    std::memcpy(&probe.first, text.data(), 8);
    std::memcpy(&probe.last, text.data() + text.size() - 8, 8);
  } else {
    probe.first = kjsonLoadBytes(text.data(), text.size());
  }
  return probe;
}

size_t KJSONDeserializer::slotOf(const Probe& probe, size_t slots) {
  uint64_t h = (probe.first ^ (probe.size * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  h ^= (probe.last + (h >> 29)) * 0x94D049BB133111EBull;
  // The mask takes the low bits, so slots must be a power of two; the shift first mixes the upper
  // half into them.
  return (h ^ (h >> 32)) & (slots - 1);
}

base::Value KJSONDeserializer::stringValue(std::string_view bytes) {
  if (bytes.size() <= base::Value::kInlineText || bytes.size() >= 80) {
    return base::Value(std::in_place_type<std::string>, bytes.data(), bytes.size());
  }
  // Texts of this length are shared: a text met again is handed out without a copy.
  Probe key = probeOf(bytes);
  CachedText& slot = texts_[slotOf(key, kTextCacheSlots)];
  if (slot.value.asString() == bytes) return slot.value;
  slot.value = base::Value(std::in_place_type<std::string>, bytes.data(), bytes.size());
  return slot.value;
}

const KJSONDeserializer::CachedKey& KJSONDeserializer::internKey(std::string_view bytes) {
  Probe key = probeOf(bytes);
  CachedKey& slot = keySlots_[slotOf(key, kKeySlots)];
  // The probe holds the whole of a key of up to 16 bytes.
  if (slot.text != nullptr && slot.probe == key && (bytes.size() <= 16 || *slot.text == bytes)) {
    return slot;
  }
  slot.probe = key;
  // Slots and members keep this address, so adding texts must never move earlier ones. A key
  // pushed out of its slot and met again is stored a second time.
  slot.text = &keyTable_->texts.emplace_back(bytes);
  slot.hash = kjsonTextHash(bytes);
  keyTable_->bytes += bytes.size();
  return slot;
}

std::optional<base::Value> KJSONDeserializer::scanNumber(base::Error* error) {
  skipWhitespace();
  size_t start = current_;
  while (!atEnd() && isNumberByte(byte())) ++current_;
  // The longest run of number characters is judged as a whole: 1-2 is one run and is refused, not
  // read as 1.
  std::optional<KJSONNumber> number =
      current_ == start ? std::nullopt : scanKJSONNumberRun(text_.substr(start, current_ - start));
  if (!number) {
    fail(error, -401, "Could not scan number constant.");
    return std::nullopt;
  }
  return std::move(number->value);
}

std::optional<base::Value> KJSONDeserializer::readDocument(base::Error* error) {
  base::Error readError;
  std::optional<base::Value> value = scanValue(&readError);
  if (value) {
    if (options_ & kKJSONDeserializationOptionsAllowFragments) {
      // Without a null object, a top-level null leaves value empty, and the caller gets no value
      // and a readError nothing was written to.
      if (value->isNull()) value = nullObject_;
    } else if (!value->isArray() && !value->isDictionary()) {
      fail(error, -16, "Scanning fragments not allowed.");
      return std::nullopt;
    }
  }
  skipWhitespace();
  if (!atEnd()) {
    // Unread text replaces any earlier failure with -17; failed containers put the cursor back to
    // their start, so their text counts as unread.
    fail(error, -17, "Did not consume all data.");
    return std::nullopt;
  }
  // Reached only with all text consumed, as with blank input, whose -15 is passed on.
  if (!value && error) *error = readError;
  return value;
}

std::optional<base::Value> KJSONDeserializer::deserialize(std::shared_ptr<const base::Bytes> data,
                                                          base::Error* error) {
  if (!setData(std::move(data), error)) return std::nullopt;
  std::optional<base::Value> value = readDocument(error);
  finishDocument();
  return value;
}

std::optional<base::Value> KJSONDeserializer::deserialize(std::string_view text,
                                                          base::Error* error) {
  // The text is read where it stands; the reader keeps no view of it afterwards.
  held_.reset();
  std::optional<base::Value> value;
  if (setText(text, error)) value = readDocument(error);
  finishDocument();
  text_ = {};
  // Must follow the clearing of text_, which may be a view into converted_.
  if (converted_.capacity() > (size_t{1} << 20)) std::string().swap(converted_);
  return value;
}

std::optional<base::Value> KJSONDeserializer::deserializeAsDictionary(
    std::shared_ptr<const base::Bytes> data, base::Error* error) {
  if (!setData(std::move(data), error)) return std::nullopt;
  // Goes past readDocument, so text after the closing brace is not looked at and the scanner's own
  // error code reaches the caller.
  std::optional<base::Value> value = scanDictionary(error);
  finishDocument();
  return value;
}

std::optional<base::Value> KJSONDeserializer::deserializeAsArray(
    std::shared_ptr<const base::Bytes> data, base::Error* error) {
  if (!setData(std::move(data), error)) return std::nullopt;
  std::optional<base::Value> value = scanArray(error);
  finishDocument();
  return value;
}

namespace {

// The reader of the calling thread for the one-call functions: its caches carry over from one
// document to the next. It holds no data between calls.
KJSONDeserializer& threadReader() {
  thread_local KJSONDeserializer reader;
  return reader;
}

}  // namespace

std::optional<base::Value> dictionaryWithJSONData(std::shared_ptr<const base::Bytes> data,
                                                  base::Error* error) {
  // An empty view would read as blank text and report -15; the shared-pointer overload reports
  // missing data as -11.
  if (!data) return KJSONDeserializer().deserialize(std::shared_ptr<const base::Bytes>(), error);
  return threadReader().deserialize(
      std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), error);
}

std::optional<base::Value> dictionaryWithJSONString(const std::optional<std::string>& text,
                                                    base::Error* error) {
  if (!text) return dictionaryWithJSONData(nullptr, error);
  return threadReader().deserialize(std::string_view(*text), error);
}

}  // namespace portico::analytics
