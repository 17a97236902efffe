// JSONSerialization over RapidJSON: its SAX reader feeds a builder of base::Value, and a walk over
// base::Value drives its writers. RapidJSON's own document tree is never built.
#include "platform/json/JSONSerialization.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/Text.h"

namespace portico::platform {
namespace {

using base::Value;

// Numbers come as their text and are converted here: RapidJSON 1.1's own full-precision
// conversion can trip an assertion on long mantissas, and std::from_chars rounds correctly.
constexpr unsigned kParseFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;

// True when `s` holds no encoded surrogate. The reader validates the raw bytes of the text; only
// an escaped lone surrogate ("\udc00") can produce one, as the bytes ED A0..BF xx.
bool freeOfSurrogates(const char* s, size_t n) {
  return std::memchr(s, '\xED', n) == nullptr || base::text::isValidUtf8(std::string_view(s, n));
}

// For a number text that std::from_chars found out of range: true when it is too small for a
// double (and so reads as zero), false when it is too large. The text is known to follow the
// JSON grammar: -?digits(.digits)?([eE][+-]?digits)?
bool tooSmallForDouble(std::string_view s) {
  constexpr int64_t kSaturation = int64_t{1} << 50;
  size_t i = s[0] == '-' ? 1 : 0;
  // The decimal exponent of the first significant digit, counted so that the value is about
  // 0.d * 10^magnitude.
  int64_t magnitude = 0;
  bool significant = false;
  bool fraction = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      fraction = true;
    } else if (s[i] != '0' || significant) {
      significant = true;
      if (!fraction) ++magnitude;
    } else if (fraction) {
      --magnitude;
    }
  }
  int64_t exponent = 0;
  bool negative = false;
  if (i < s.size()) {
    ++i;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    for (; i < s.size(); ++i) exponent = std::min(kSaturation, exponent * 10 + (s[i] - '0'));
  }
  return magnitude + (negative ? -exponent : exponent) <= 0;
}

// Builds a Value from the reader's events. A handler method returning false stops the reader;
// `failure_` then says why.
class ValueBuilder {
 public:
  explicit ValueBuilder(const JSONReadingOptions& options)
      : mutability_(options.mutableContainers ? base::Mutability::Mutable
                                              : base::Mutability::Immutable),
        maxDepth_(options.maxDepth) {}

  bool Null() { return add(Value()); }
  bool Bool(bool b) { return add(Value(b)); }
  // Numbers arrive as text (kParseNumbersAsStringsFlag).
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    const char* end = s + n;
    if (std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end) {
      int64_t i;
      if (std::from_chars(s, end, i).ec == std::errc()) return add(Value::integer(i));
      uint64_t u;
      if (*s != '-' && std::from_chars(s, end, u).ec == std::errc())
        return add(Value::unsignedInteger(u));
    }
    double d;
    auto [ptr, ec] = std::from_chars(s, end, d);
    if (ec == std::errc::result_out_of_range) {
      if (!tooSmallForDouble(std::string_view(s, n)))
        return fail("Number too big to be stored in double");
      d = *s == '-' ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != end) {
      return fail("Invalid number");  // the reader's grammar makes this unreachable
    }
    return add(Value(d));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!freeOfSurrogates(s, n)) return fail("Unpaired surrogate in text");
    return add(Value(std::in_place_type<std::string>, s, n));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!freeOfSurrogates(s, n)) return fail("Unpaired surrogate in key");
    stack_.back().key.assign(s, n);
    return true;
  }
  bool StartObject() {
    if (!push()) return false;
    stack_.back().dictionary = base::Dictionary::make(base::Mutability::Mutable);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (mutability_ == base::Mutability::Immutable)
      return add(Value(frame.dictionary->copy(mutability_)));
    return add(Value(std::move(frame.dictionary)));
  }
  bool StartArray() { return push(); }
  bool EndArray(rapidjson::SizeType) {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    return add(Value(base::Array::make(std::move(frame.elements), mutability_)));
  }

  Value takeResult() { return std::move(result_); }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  struct Frame {
    std::vector<Value> elements;     // of an array
    base::DictionaryRef dictionary;  // of an object
    std::string key;                 // of an object: the key of the value that comes next
  };

  bool push() {
    if (stack_.size() >= maxDepth_)
      return fail("Arrays and objects nest deeper than " + std::to_string(maxDepth_) + " levels");
    stack_.emplace_back();
    return true;
  }

  bool add(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
    } else if (Frame& top = stack_.back(); top.dictionary) {
      top.dictionary->set(top.key, std::move(v));
    } else {
      top.elements.push_back(std::move(v));
    }
    return true;
  }

  bool fail(std::string reason) {
    failure_ = std::move(reason);
    return false;
  }

  base::Mutability mutability_;
  size_t maxDepth_;
  std::vector<Frame> stack_;
  Value result_;
  std::optional<std::string> failure_;
};

// "<reason> around line L, column C." for the byte `offset` of `text` (both counted from 1).
base::Error corruptAt(std::string_view reason, std::span<const uint8_t> text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  std::string detail(reason);
  while (!detail.empty() && detail.back() == '.') detail.pop_back();
  return makeReadCorruptError(detail + " around line " + std::to_string(line) + ", column " +
                              std::to_string(offset - lineStart + 1) + ".");
}

base::Error invalidForWriting(std::string_view reason) {
  return base::Error::withDescription(kCocoaErrorDomain, kPropertyListWriteInvalidError,
                                      std::string(reason));
}

// An output stream for RapidJSON's writers that appends to a string, or only counts when there is
// none (for validity checks).
class StringSink {
 public:
  using Ch = char;
  explicit StringSink(std::string* out) : out_(out) {}
  void Put(char c) {
    if (out_) out_->push_back(c);
  }
  void Flush() {}

 private:
  std::string* out_;
};

template <typename Writer>
class ValueWriter {
 public:
  ValueWriter(Writer& writer, bool sortedKeys) : writer_(writer), sortedKeys_(sortedKeys) {}

  std::optional<base::Error> write(const Value& v, size_t depth) {
    switch (v.type()) {
      case base::ValueType::Null:
        writer_.Null();
        return std::nullopt;
      case base::ValueType::Boolean:
        writer_.Bool(*v.asBool());
        return std::nullopt;
      case base::ValueType::Integer: {
        const base::Integer* i = v.asInteger();
        if (i->isUnsigned) {
          writer_.Uint64(i->bits);
        } else {
          writer_.Int64(i->asSigned());
        }
        return std::nullopt;
      }
      case base::ValueType::Real: {
        double d = *v.asDouble();
        if (!std::isfinite(d)) {
          return invalidForWriting(std::isnan(d)
                                       ? "Invalid number value (NaN) in JSON write."
                                       : "Invalid number value (infinite) in JSON write.");
        }
        writer_.Double(d);
        return std::nullopt;
      }
      case base::ValueType::String: {
        std::string_view s = *v.asString();
        if (!base::text::isValidUtf8(s))
          return invalidForWriting("Invalid text (not UTF-8) in JSON write.");
        writer_.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
        return std::nullopt;
      }
      case base::ValueType::Data:
        return invalidForWriting("Invalid type in JSON write (data).");
      case base::ValueType::Date:
        return invalidForWriting("Invalid type in JSON write (date).");
      case base::ValueType::Array:
        return writeArray(*v.asArray(), depth);
      case base::ValueType::Dictionary:
        return writeDictionary(*v.asDictionary(), depth);
    }
    return invalidForWriting("Invalid type in JSON write.");
  }

 private:
  static std::optional<base::Error> tooDeep() {
    return invalidForWriting("JSON write nested deeper than " + std::to_string(kJSONMaxDepth) +
                             " levels.");
  }

  std::optional<base::Error> writeArray(const base::Array& a, size_t depth) {
    if (depth >= kJSONMaxDepth) return tooDeep();
    writer_.StartArray();
    for (const Value& e : a) {
      if (auto error = write(e, depth + 1)) return error;
    }
    writer_.EndArray();
    return std::nullopt;
  }

  std::optional<base::Error> writeDictionary(const base::Dictionary& d, size_t depth) {
    if (depth >= kJSONMaxDepth) return tooDeep();
    std::vector<std::pair<const std::string*, const Value*>> entries;
    entries.reserve(d.count());
    d.forEach([&](const std::string& k, const Value& v) {
      entries.emplace_back(&k, &v);
      return true;
    });
    if (sortedKeys_) {
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    writer_.StartObject();
    for (const auto& [key, value] : entries) {
      if (!base::text::isValidUtf8(*key))
        return invalidForWriting("Invalid key (not UTF-8) in JSON write.");
      writer_.Key(key->data(), static_cast<rapidjson::SizeType>(key->size()));
      if (auto error = write(*value, depth + 1)) return error;
    }
    writer_.EndObject();
    return std::nullopt;
  }

  Writer& writer_;
  bool sortedKeys_;
};

// Writes `object` into `out` (or only checks it when `out` is null).
std::optional<base::Error> writeJSON(const Value& object, const JSONWritingOptions& options,
                                     std::string* out) {
  if (!options.fragmentsAllowed && !object.isArray() && !object.isDictionary())
    return invalidForWriting("Invalid top-level type in JSON write.");
  StringSink sink(out);
  if (options.prettyPrinted) {
    rapidjson::PrettyWriter<StringSink> writer(sink);
    writer.SetIndent(' ', 2);
    return ValueWriter(writer, options.sortedKeys).write(object, 0);
  }
  rapidjson::Writer<StringSink> writer(sink);
  return ValueWriter(writer, options.sortedKeys).write(object, 0);
}

}  // namespace

base::Result<base::Value> JSONSerialization::JSONObjectWithData(std::span<const uint8_t> data,
                                                                JSONReadingOptions options) {
  std::span<const uint8_t> text = data;
  size_t skipped = 0;
  if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) skipped = 3;
  rapidjson::MemoryStream stream(reinterpret_cast<const char*>(text.data()) + skipped,
                                 text.size() - skipped);
  ValueBuilder builder(options);
  rapidjson::Reader reader;
  rapidjson::ParseResult parsed = reader.Parse<kParseFlags>(stream, builder);
  if (!parsed) {
    size_t offset = skipped + parsed.Offset();
    if (builder.failure()) return corruptAt(*builder.failure(), text, offset);
    // The reader reports a raw control character in a text as a bad escape.
    if (parsed.Code() == rapidjson::kParseErrorStringEscapeInvalid && offset < text.size() &&
        text[offset] < 0x20) {
      return corruptAt("Unescaped control character in string", text, offset);
    }
    return corruptAt(rapidjson::GetParseError_En(parsed.Code()), text, offset);
  }
  // The reader stops at a NUL byte as if the text ended there; anything after one is garbage.
  if (size_t end = skipped + stream.Tell(); end < text.size())
    return corruptAt("Garbage at end", text, end);
  Value result = builder.takeResult();
  if (!options.fragmentsAllowed && !result.isArray() && !result.isDictionary()) {
    return corruptAt(
        "JSON text did not start with array or object and option to allow fragments "
        "not set",
        text, skipped);
  }
  return result;
}

base::Result<base::Value> JSONSerialization::JSONObjectWithData(std::string_view text,
                                                                JSONReadingOptions options) {
  return JSONObjectWithData(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                            options);
}

base::Result<base::Bytes> JSONSerialization::dataWithJSONObject(const base::Value& object,
                                                                JSONWritingOptions options) {
  auto text = stringWithJSONObject(object, options);
  if (!text.ok()) return text.error();
  return base::Bytes(text->begin(), text->end());
}

base::Result<std::string> JSONSerialization::stringWithJSONObject(const base::Value& object,
                                                                  JSONWritingOptions options) {
  std::string out;
  if (auto error = writeJSON(object, options, &out)) return *error;
  return out;
}

bool JSONSerialization::isValidJSONObject(const base::Value& object) {
  return !writeJSON(object, {}, nullptr).has_value();
}

}  // namespace portico::platform
