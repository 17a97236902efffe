#include "analytics/KJSONSerializer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "base/Text.h"

namespace portico::analytics {
namespace {

base::Error writerError(int64_t code, std::string description) {
  return base::Error::withDescription(kKJSONSerializerErrorDomain, code, description);
}

// The platform class name of a value's kind, as the -1 error names it.
std::string className(const base::Value& value) {
  switch (value.type()) {
    case base::ValueType::Date:
      return "NSDate";
    default:
      return "NSObject";
  }
}

// After a backslash, the character that stands for each byte written escaped ('u': \u0000);
// 0 for the bytes written as they are. "/" is escaped only when asked.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  table[static_cast<unsigned char>('"')] = '"';
  table[static_cast<unsigned char>('\\')] = '\\';
  table[static_cast<unsigned char>('/')] = '/';
  table[0x08] = 'b';
  table[0x09] = 't';
  table[0x0A] = 'n';
  table[0x0C] = 'f';
  table[0x0D] = 'r';
  table[0x00] = 'u';
  return table;
}();

// The text being written: bytes go straight into room made ahead, so that a byte costs no size
// check of its own. The room of the thread's buffer is kept from one text to the next (up to a
// bound), so that writing a large text does not take memory from the system and give it back
// every time.
class Output {
 public:
  Output() {
    if (!busy_) {
      busy_ = true;
      owner_ = true;
      room_.swap(kept_);
    }
  }
  ~Output() {
    if (!owner_) return;
    if (room_.size() <= kKeptBytes) room_.swap(kept_);
    busy_ = false;
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Room for `n` more bytes at the returned position; commit() what was used.
  char* room(size_t n) {
    if (room_.size() - used_ < n) room_.resize(std::max(room_.size() * 2, used_ + n + 256));
    return room_.data() + used_;
  }
  void commit(char* end) { used_ = static_cast<size_t>(end - room_.data()); }
  void append(std::string_view bytes) {
    char* at = room(bytes.size());
    std::memcpy(at, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  void append(char c) {
    *room(1) = c;
    ++used_;
  }
  std::string text() const { return std::string(room_.data(), used_); }

 private:
  static constexpr size_t kKeptBytes = size_t{1} << 20;
  static thread_local std::string kept_;
  static thread_local bool busy_;
  std::string room_;
  size_t used_ = 0;
  bool owner_ = false;
};

thread_local std::string Output::kept_;
thread_local bool Output::busy_ = false;

void writeString(std::string_view text, Output& out, bool escapeSlash) {
  // Room for the quotes and the text as it stands; escapes make more as they come.
  char* at = out.room(text.size() + 2);
  *at++ = '"';
  const char* p = text.data();
  const char* end = p + text.size();
  for (; p < end; ++p) {
    char c = *p;
    char escape = kEscapes[static_cast<unsigned char>(c)];
    if (escape == 0 || (escape == '/' && !escapeSlash)) {
      *at++ = c;
      continue;
    }
    out.commit(at);
    // The escape, the rest of the text and the closing quote.
    at = out.room(6 + static_cast<size_t>(end - p));
    *at++ = '\\';
    if (escape == 'u') {
      std::memcpy(at, "u0000", 5);
      at += 5;
    } else {
      *at++ = escape;
    }
  }
  *at++ = '"';
  out.commit(at);
}

// Appends the text of a boolean, an integer or a real; false for any other value.
bool writeNumber(const base::Value& number, Output& out) {
  if (std::optional<bool> flag = number.asBool()) {
    out.append(*flag ? std::string_view("true") : std::string_view("false"));
    return true;
  }
  char* at = out.room(64);
  std::to_chars_result written{};
  if (const base::Integer* integer = number.asInteger()) {
    written = integer->isUnsigned ? std::to_chars(at, at + 64, integer->bits)
                                  : std::to_chars(at, at + 64, integer->asSigned());
  } else if (std::optional<double> real = number.asDouble()) {
    written = std::to_chars(at, at + 64, *real);
  } else {
    return false;
  }
  if (written.ec != std::errc()) return false;
  out.commit(written.ptr);
  return true;
}

// Writes values into one buffer, with the errors of the writer's entry points.
struct Writer {
  bool escapeSlash;
  base::Error* error;
  Output out;

  bool number(const base::Value& value) {
    if (writeNumber(value, out)) return true;
    if (error) *error = writerError(-1, "Cannot serialize data of type '" + className(value) + "'");
    return false;
  }

  bool array(const base::Array& values) {
    out.append('[');
    for (size_t i = 0; i < values.count(); ++i) {
      if (i > 0) out.append(',');
      if (!object(values.at(i))) return false;
    }
    out.append(']');
    return true;
  }

  bool dictionary(const base::Dictionary& entries) {
    out.append('{');
    struct Walk {
      Writer* writer;
      bool first = true;
      bool ok = true;
    } walk{this};
    entries.forEach([w = &walk](const std::string& key, const base::Value& value) {
      if (!w->first) w->writer->out.append(',');
      w->first = false;
      writeString(key, w->writer->out, w->writer->escapeSlash);
      w->writer->out.append(':');
      w->ok = w->writer->object(value);
      return w->ok;
    });
    if (!walk.ok) return false;
    out.append('}');
    return true;
  }

  bool object(const base::Value& value) {
    bool ok = true;
    switch (value.type()) {
      case base::ValueType::Null:
        out.append("null");
        break;
      case base::ValueType::Boolean:
      case base::ValueType::Integer:
      case base::ValueType::Real:
        ok = number(value);
        break;
      case base::ValueType::String:
        writeString(*value.asString(), out, escapeSlash);
        break;
      case base::ValueType::Array:
        ok = array(*value.peekArray());
        break;
      case base::ValueType::Dictionary:
        ok = dictionary(*value.peekDictionary());
        break;
      case base::ValueType::Data: {
        const base::Bytes& bytes = *value.asData();
        std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        ok = base::text::isValidUtf8(text);
        if (ok) writeString(text, out, escapeSlash);
        break;
      }
      default:
        if (error)
          *error = writerError(-1, "Cannot serialize data of type '" + className(value) + "'");
        return false;
    }
    if (!ok && error) {
      *error = writerError(-2, "Could not serialize object '" + value.debugDescription() + "'");
    }
    return ok;
  }

  std::optional<std::string> result(bool ok) {
    if (!ok) return std::nullopt;
    return out.text();
  }
};

}  // namespace

bool KJSONSerializer::isValidJSONObject(const base::Value& object) const {
  return !object.isDate();
}

std::optional<std::string> KJSONSerializer::serializeObject(const base::Value& object,
                                                            base::Error* error) {
  Writer writer{(options_ & kKJSONSerializationOptionsEscapeSlash) != 0, error};
  return writer.result(writer.object(object));
}

std::optional<std::string> KJSONSerializer::serializeNull(const base::Value&, base::Error*) {
  return std::string("null");
}

std::optional<std::string> KJSONSerializer::serializeNumber(const base::Value& number,
                                                            base::Error* error) {
  Writer writer{false, error};
  return writer.result(writer.number(number));
}

std::optional<std::string> KJSONSerializer::serializeString(std::string_view text, base::Error*) {
  Output out;
  writeString(text, out, (options_ & kKJSONSerializationOptionsEscapeSlash) != 0);
  return out.text();
}

std::optional<std::string> KJSONSerializer::serializeArray(const base::Array& array,
                                                           base::Error* error) {
  Writer writer{(options_ & kKJSONSerializationOptionsEscapeSlash) != 0, error};
  return writer.result(writer.array(array));
}

std::optional<std::string> KJSONSerializer::serializeDictionary(const base::Dictionary& dictionary,
                                                                base::Error* error) {
  Writer writer{(options_ & kKJSONSerializationOptionsEscapeSlash) != 0, error};
  return writer.result(writer.dictionary(dictionary));
}

}  // namespace portico::analytics
