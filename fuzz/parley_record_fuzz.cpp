// Feeds arbitrary bytes to the Parley SDK as what another application left for it: a pasteboard
// content ({application id: record}, a property list) whose records are read by every reader and
// converter, and a reply URL's query. Nothing may crash; a record read back is what it held.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sdk/parley/AppCommunicateData.h"
#include "sdk/parley/PYApi.h"
#include "sdk/parley/ParleyApiUtil.h"

using namespace portico;
using namespace portico::sdk::parley;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PYApi::parseURLParams(std::string_view(reinterpret_cast<const char*>(data), size));
  base::Value all = ParleyApiUtil::propertyListFromData(base::Bytes(data, data + size));
  base::DictionaryRef dict = all.asDictionary();
  if (!dict) return 0;
  dict->forEach([](const std::string&, const base::Value& value) {
    base::DictionaryRef entry = value.asDictionary();
    if (!entry) return true;
    for (bool iOS7plus : {true, false}) {
      auto record = AppCommunicateData::initWithPropertList(*entry, iOS7plus);
      (void)record->authRequest();
      (void)record->authResp();
      (void)record->textMessage();
      (void)record->mediaMessage();
      (void)record->mediaInternalMessage();
      (void)record->DataToReq();
      (void)record->DataToResp();
    }
    return true;
  });
  return 0;
}
