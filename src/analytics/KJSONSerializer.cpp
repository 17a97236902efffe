#include "analytics/KJSONSerializer.h"

#include <charconv>
#include <cstdio>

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

}  // namespace

bool KJSONSerializer::isValidJSONObject(const base::Value& object) const {
  return !object.isDate();
}

std::optional<std::string> KJSONSerializer::serializeObject(const base::Value& object,
                                                            base::Error* error) {
  std::optional<std::string> out;
  switch (object.type()) {
    case base::ValueType::Null:
      out = serializeNull(object, error);
      break;
    case base::ValueType::Boolean:
    case base::ValueType::Integer:
    case base::ValueType::Real:
      out = serializeNumber(object, error);
      break;
    case base::ValueType::String:
      out = serializeString(*object.asString(), error);
      break;
    case base::ValueType::Array:
      out = serializeArray(*object.asArray(), error);
      break;
    case base::ValueType::Dictionary:
      out = serializeDictionary(*object.asDictionary(), error);
      break;
    case base::ValueType::Data: {
      const base::Bytes& bytes = *object.asData();
      std::string text(bytes.begin(), bytes.end());
      if (base::text::isValidUtf8(text)) out = serializeString(text, error);
      break;
    }
    default:
      if (error)
        *error = writerError(-1, "Cannot serialize data of type '" + className(object) + "'");
      return std::nullopt;
  }
  if (!out && error) {
    *error = writerError(-2, "Could not serialize object '" + object.debugDescription() + "'");
  }
  return out;
}

std::optional<std::string> KJSONSerializer::serializeNull(const base::Value&, base::Error*) {
  return std::string("null");
}

std::optional<std::string> KJSONSerializer::serializeNumber(const base::Value& number,
                                                            base::Error* error) {
  if (std::optional<bool> flag = number.asBool()) return std::string(*flag ? "true" : "false");
  if (const base::Integer* integer = number.asInteger()) {
    return integer->isUnsigned ? std::to_string(integer->bits)
                               : std::to_string(integer->asSigned());
  }
  if (std::optional<double> real = number.asDouble()) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *real);
    if (ec == std::errc()) return std::string(buffer, end);
  }
  if (error) *error = writerError(-1, "Cannot serialize data of type '" + className(number) + "'");
  return std::nullopt;
}

std::optional<std::string> KJSONSerializer::serializeString(std::string_view text, base::Error*) {
  std::string out;
  out.reserve(text.size() * 2 + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\x08':
        out += "\\b";
        break;
      case '\x09':
        out += "\\t";
        break;
      case '\x0A':
        out += "\\n";
        break;
      case '\x0C':
        out += "\\f";
        break;
      case '\x0D':
        out += "\\r";
        break;
      case '/':
        out += (options_ & kKJSONSerializationOptionsEscapeSlash) ? "\\/" : "/";
        break;
      case '\0':
        out += "\\u0000";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> KJSONSerializer::serializeArray(const base::Array& array,
                                                           base::Error* error) {
  std::string out = "[";
  for (size_t i = 0; i < array.count(); ++i) {
    std::optional<std::string> element = serializeObject(array.at(i), error);
    if (!element) return std::nullopt;
    if (i > 0) out += ',';
    out += *element;
  }
  out += ']';
  return out;
}

std::optional<std::string> KJSONSerializer::serializeDictionary(const base::Dictionary& dictionary,
                                                                base::Error* error) {
  std::string out = "{";
  bool ok = true;
  bool first = true;
  dictionary.forEach([&](const std::string& key, const base::Value& value) {
    std::optional<std::string> member = serializeObject(value, error);
    if (!member) {
      ok = false;
      return false;
    }
    if (!first) out += ',';
    first = false;
    out += *serializeString(key, error);
    out += ':';
    out += *member;
    return true;
  });
  if (!ok) return std::nullopt;
  out += '}';
  return out;
}

}  // namespace portico::analytics
