/*
 * Builds the SOAP envelope text for a page call from the method definitions in the bundle.
 * getCOMMONSoapData reads the definitions, looks up the method and wraps the namespaces around the
 * body from getSoapContent. That body passes each parameter value through textOf and then
 * escapeXML, in that order, so that markup in a value can't break the envelope. Nothing here
 * reports an error: whatever can't be found or read shows up as placeholder text in the result.
 */
#include "services/soap/PAWsInterface.h"

#include "base/Number.h"
#include "platform/json/JSONSerialization.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/PropertyList.h"

namespace portico::services::soap {

using base::Value;

std::map<std::string, PAMethodRequestCommonData> PAWsInterface::readMethodRequestDataFromPlist(
    const platform::Bundle& bundle) {
  // A missing file and an unreadable one both give an empty map, so callers can't tell them apart
  // from a file without definitions.
  std::optional<std::filesystem::path> path = bundle.pathForResource("data", "plist");
  if (!path) return {};
  base::Result<Value> list = platform::PropertyList::readFile(*path);
  if (!list.ok()) return {};
  return methodRequestDataFromList(list.value());
}

std::map<std::string, PAMethodRequestCommonData> PAWsInterface::methodRequestDataFromList(
    const Value& list) {
  std::map<std::string, PAMethodRequestCommonData> definitions;
  base::ArrayRef entries = list.asArray();
  if (!entries) return definitions;
  for (const Value& entry : *entries) {
    std::optional<std::string_view> text = entry.asString();
    if (!text) continue;
    PAMethodRequestCommonData definition;
    size_t field = 0;
    size_t start = 0;
    for (;;) {
      size_t comma = text->find(',', start);
      // For the last field comma is npos, and npos - start is still at least the remaining length,
      // so substr takes the rest. "pay,PayReq,id" gives method pay, request PayReq and one
      // parameter id; a comma at the end would add a parameter with an empty name.
      std::string piece(text->substr(start, comma - start));
      if (field == 0) {
        definition.methodName = std::move(piece);
      } else if (field == 1) {
        definition.requestName = std::move(piece);
      } else {
        definition.paramNameArray.push_back(std::move(piece));
      }
      ++field;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    std::string name = definition.methodName;
    definitions[name] = std::move(definition);
  }
  return definitions;
}

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again. Bytes of multi-byte UTF-8 characters match no case and are copied unchanged.
std::string PAWsInterface::escapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string PAWsInterface::textOf(const Value& value) {
  switch (value.type()) {
    case base::ValueType::String:
      return std::string(*value.asString());
    case base::ValueType::Boolean:
      return *value.asBool() ? "1" : "0";
    case base::ValueType::Integer: {
      const base::Integer* i = value.asInteger();
      // Reading an unsigned value as signed would turn one above the signed range negative.
      return i->isUnsigned ? std::to_string(i->bits) : std::to_string(i->asSigned());
    }
    case base::ValueType::Real:
      return base::formatShortest(*value.asDouble());
    case base::ValueType::Null:
      // This differs from kMissingText, which stands for a key that is absent. getSoapContent
      // later escapes the angle brackets.
      return "<null>";
    default: {
      auto json = platform::JSONSerialization::stringWithJSONObject(value);
      return json.ok() ? json.value() : value.debugDescription();
    }
  }
}

std::string PAWsInterface::getSoapContent(const PAMethodRequestCommonData* definition,
                                          const base::Dictionary& values) {
  std::string parameters;
  if (definition != nullptr) {
    // The definition decides which parameters are written and in what order; entries of values
    // that it doesn't name are left out.
    for (const std::string& name : definition->paramNameArray) {
      const Value* value = values.find(name);
      parameters += "<ws:" + name + ">" +
                    (value != nullptr ? escapeXML(textOf(*value)) : std::string(kMissingText)) +
                    "</ws:" + name + ">";
    }
  }
  std::string request = definition != nullptr ? definition->requestName : kMissingText;
  return "<ns1:" + request + ">" + parameters + "</ns1:" + request + ">";
}

std::string PAWsInterface::getCOMMONSoapData(const platform::Bundle& bundle,
                                             const base::Dictionary& values,
                                             std::optional<std::string_view> methodName,
                                             std::optional<std::string_view> nameSpace,
                                             std::optional<std::string_view> proNameSpace) {
  std::map<std::string, PAMethodRequestCommonData> definitions =
      readMethodRequestDataFromPlist(bundle);
  // Points into the local definitions map, which must therefore live until the envelope is built.
  const PAMethodRequestCommonData* definition = nullptr;
  if (methodName) {
    auto found = definitions.find(std::string(*methodName));
    if (found != definitions.end()) definition = &found->second;
  }
  // Both namespaces land inside double-quoted attributes, where an unescaped quote would end the
  // attribute early.
  auto attribute = [](std::optional<std::string_view> v) {
    return v ? escapeXML(*v) : std::string(kMissingText);
  };
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:ns1=\"" +
         attribute(nameSpace) + "\" xmlns:ws=\"" + attribute(proNameSpace) +
         "\"><soap:Header/><soap:Body>" + getSoapContent(definition, values) +
         "</soap:Body></soap:Envelope>";
}

}  // namespace portico::services::soap
