// Feeds arbitrary bytes to the Hallo SDK as the exchange record another application left on the
// general pasteboard: the keyed archive is read, the message it carries rebuilt, checked,
// described and written back. Nothing may crash; a message written back reads back the same.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sdk/hallo/HLAPIManager.h"

using namespace portico;
using namespace portico::sdk::hallo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::DictionaryRef record = HLAPIManager::recordFromArchive(std::span(data, size));
  if (!record) return 0;
  std::shared_ptr<message::HLMessage> m = HLAPIManager::messageFromRecord(*record);
  if (!m) return 0;
  (void)m->stringifyToJSONString();
  base::DictionaryRef written = m->encodeToNSDict();
  auto again = message::HLMessage::make(m->type);
  if (again) {
    again->decodeFromNSDict(*written);
    if (!(base::Value(again->encodeToNSDict()) == base::Value(written))) __builtin_trap();
  }
  (void)m->isValid([](const std::string&, const message::HLObject& related) {
    (void)related.stringifyToJSONString();
  });
  return 0;
}
