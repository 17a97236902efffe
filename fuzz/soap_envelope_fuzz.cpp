// The SOAP plug-in's definitions reader on arbitrary property-list bytes, then its envelope writer
// on what was read, with parameter values and namespaces taken from the same bytes: whatever a
// value holds, it never adds markup to the envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "platform/storage/PropertyList.h"
#include "services/soap/PAWsInterface.h"

namespace {

// True when `text` holds no "<" and every "&" starts one of the five entities.
bool isEscaped(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' || text[i] == '>' || text[i] == '"' || text[i] == '\'') return false;
    if (text[i] != '&') continue;
    std::string_view rest = text.substr(i);
    if (!rest.starts_with("&amp;") && !rest.starts_with("&lt;") && !rest.starts_with("&gt;") &&
        !rest.starts_with("&quot;") && !rest.starts_with("&apos;")) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace portico;
  using services::soap::PAWsInterface;
  auto list = platform::PropertyList::read({data, size});
  if (list.ok()) {
    for (const auto& [name, definition] : PAWsInterface::methodRequestDataFromList(list.value())) {
      base::DictionaryRef values = base::Dictionary::make();
      for (const std::string& parameter : definition.paramNameArray) {
        values->set(parameter, base::Value(name));
      }
      (void)PAWsInterface::getSoapContent(&definition, *values);
    }
  }
  // Any text as a value: its escaped form carries no markup of its own.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!isEscaped(PAWsInterface::escapeXML(text))) abort();
  services::soap::PAMethodRequestCommonData fixed{"m", "Request", {"p"}};
  std::string element =
      PAWsInterface::getSoapContent(&fixed, *base::Dictionary::make({{"p", base::Value(text)}}));
  std::string_view inner(element);
  inner.remove_prefix(std::string_view("<ns1:Request><ws:p>").size());
  inner.remove_suffix(std::string_view("</ws:p></ns1:Request>").size());
  if (!isEscaped(inner)) abort();
  return 0;
}
