#include "services/mall/LiteJsonWriter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/Hex.h"
#include "base/Number.h"

namespace portico::services::mall {

using base::Value;
using base::ValueType;

namespace {

bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void appendLiteJsonString(std::string& out, std::string_view text) {
  out += '"';
  // Text with nothing to escape is copied in one step; the loop runs only when at least one byte
  // needs it.
  if (std::none_of(text.begin(), text.end(),
                   [](char c) { return needsEscape(static_cast<unsigned char>(c)); })) {
    out.append(text);
  } else {
    for (char ch : text) {
      // Plain char may be signed, and UTF-8 bytes from 0x80 up would then compare as less than
      // 0x20 and be escaped.
      unsigned char c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (c < 0x20) {
            // Codes below 0x20 fit in two hexadecimal digits, so the quad starts with a fixed 00.
            out += "\\u00";
            base::appendHex(out, c);
          } else {
            out += ch;
          }
      }
    }
  }
  out += '"';
}

std::optional<std::string> LiteJsonWriter::stringWithObject(const Value& value) {
  clearErrorTrace();
  std::string out;
  out.reserve(128);
  if (writeContainer(value, out)) return out;
  if (proxyForJson_) {
    if (std::optional<Value> proxy = proxyForJson_(value)) {
      out.clear();
      if (writeContainer(*proxy, out)) return out;
    }
  }
  // This is also added when a container failed somewhere inside, so the last error has code 4 and
  // the actual cause lies further down the chain.
  addErrorWithCode(kLiteJsonNotJson, "Not valid type for JSON");
  return std::nullopt;
}

std::optional<std::string> LiteJsonWriter::stringWithObject(const Value& value,
                                                            base::Error* error) {
  std::optional<std::string> text = stringWithObject(value);
  if (!text) reportLastError(error);
  return text;
}

bool LiteJsonWriter::writeContainer(const Value& value, std::string& out) {
  if (!value.isDictionary() && !value.isArray()) return false;
  // A failed attempt leaves its levels raised, so each attempt starts from 0.
  depth_ = 0;
  return writeValue(value, out);
}

void LiteJsonWriter::writeIndent(std::string& out) const {
  out += '\n';
  // depth_ already counts the open container, so the elements of a top-level array get two spaces.
  out.append(depth_ * 2, ' ');
}

bool LiteJsonWriter::writeValue(const Value& value, std::string& out) {
  switch (value.type()) {
    case ValueType::Dictionary:
      return writeObject(*value.peekDictionary(), out);
    case ValueType::Array:
      return writeArray(*value.peekArray(), out);
    case ValueType::String:
      appendLiteJsonString(out, *value.asString());
      return true;
    case ValueType::Boolean:
      out += *value.asBool() ? "true" : "false";
      return true;
    case ValueType::Integer: {
      const base::Integer* i = value.asInteger();
      out += i->isUnsigned ? std::to_string(i->bits) : std::to_string(i->asSigned());
      return true;
    }
    case ValueType::Real: {
      double d = *value.asDouble();
      if (std::isnan(d)) {
        addErrorWithCode(kLiteJsonUnsupported, "NaN is not a valid number in JSON");
        return false;
      }
      if (std::isinf(d)) {
        addErrorWithCode(kLiteJsonUnsupported, "Infinity is not a valid number in JSON");
        return false;
      }
      // The shortest text that reads back to the same double, whatever the locale.
      out += base::formatShortest(d);
      return true;
    }
    case ValueType::Null:
      out += "null";
      return true;
    case ValueType::Data:
    case ValueType::Date:
      break;
  }
  if (proxyForJson_) {
    if (std::optional<Value> proxy = proxyForJson_(value)) return writeValue(*proxy, out);
  }
  addErrorWithCode(kLiteJsonUnsupported, std::string("JSON serialisation not supported for ") +
                                             (value.isDate() ? "NSDate" : "NSData"));
  return false;
}

bool LiteJsonWriter::writeArray(const base::Array& array, std::string& out) {
  if (!enterLevel()) return false;
  out += '[';
  bool first = true;
  for (const Value& element : array) {
    if (!first) out += ',';
    first = false;
    if (humanReadable_) writeIndent(out);
    if (!writeValue(element, out)) return false;
  }
  // Leaving the level before the last indent puts the closing bracket one step left of the
  // elements. An empty array stays "[]".
  leaveLevel();
  if (humanReadable_ && !array.empty()) writeIndent(out);
  out += ']';
  return true;
}

bool LiteJsonWriter::writeObject(const base::Dictionary& object, std::string& out) {
  if (!enterLevel()) return false;
  out += '{';
  std::vector<std::string> keys = object.keys();
  // Sorts a copy of the keys, so the dictionary keeps its own order; "10" comes before "9".
  if (sortKeys_) std::sort(keys.begin(), keys.end());
  bool first = true;
  for (const std::string& key : keys) {
    if (!first) out += ',';
    first = false;
    if (humanReadable_) writeIndent(out);
    appendLiteJsonString(out, key);
    out += humanReadable_ ? " : " : ":";
    if (!writeValue(object.get(key), out)) {
      // One error per enclosing key: a NaN under "b" inside "a" leaves the NaN error, then one for
      // b, then one for a.
      addErrorWithCode(kLiteJsonUnsupported, "Unsupported value for key " + key + " in object");
      return false;
    }
  }
  leaveLevel();
  if (humanReadable_ && !object.empty()) writeIndent(out);
  out += '}';
  return true;
}

}  // namespace portico::services::mall
