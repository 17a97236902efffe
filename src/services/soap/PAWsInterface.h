#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "services/soap/PAMethodRequestCommonData.h"

namespace portico::platform {
class Bundle;
}

namespace portico::services::soap {

// Reads the method definitions and builds SOAP 1.1 envelopes (class methods only; no state).
//
// The definitions are the bundle resource "data.plist": an array of texts, each
// "method,requestElement,param1,param2,..." (fields split at "," without trimming; a later entry
// with the same method name wins). The envelope is written without white space between elements:
// the XML declaration, soap:Envelope declaring the soap, xsi, xsd, ns1 (request namespace) and ws
// (parameter namespace) prefixes, an empty soap:Header and a soap:Body holding
// <ns1:request><ws:param>value</ws:param>...</ns1:request>. Parameter values and the namespace
// values are XML-escaped; element names come from the definitions as they stand. A method without
// a definition, a missing namespace and a missing value are written as "(null)".
class PAWsInterface {
 public:
  PAWsInterface() = delete;

  // What stands for a missing object in an envelope.
  static constexpr const char* kMissingText = "(null)";

  // Method name → definition; empty when the file is missing or not an array of texts.
  static std::map<std::string, PAMethodRequestCommonData> readMethodRequestDataFromPlist(
      const platform::Bundle& bundle);
  // Method name → definition from the definitions file's property-list value (an array of texts;
  // other entries are skipped; anything else gives an empty result).
  static std::map<std::string, PAMethodRequestCommonData> methodRequestDataFromList(
      const base::Value& list);
  // The request element of `definition` (none: "(null)" without parameters) with the values of
  // `values` under the parameter names.
  static std::string getSoapContent(const PAMethodRequestCommonData* definition,
                                    const base::Dictionary& values);
  // The whole envelope for `methodName`, the definitions read afresh from `bundle`.
  static std::string getCOMMONSoapData(const platform::Bundle& bundle,
                                       const base::Dictionary& values,
                                       std::optional<std::string_view> methodName,
                                       std::optional<std::string_view> nameSpace,
                                       std::optional<std::string_view> proNameSpace);
  // `text` with &, <, >, " and ' replaced by their XML entities.
  static std::string escapeXML(std::string_view text);
  // The text form of a parameter value: a text as it stands, a number in decimal, a boolean as
  // 1 or 0, null as "<null>", a container as its JSON text.
  static std::string textOf(const base::Value& value);
};

}  // namespace portico::services::soap
