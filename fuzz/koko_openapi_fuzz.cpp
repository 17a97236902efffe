// Feeds arbitrary bytes to the Koko Open API SDK as what servers and other applications send it:
// an Open API reply body, an answer or content URL, a keyed archive left on a pasteboard (a login
// or command answer dictionary, a content message, an archived APIResponse), a page's kit command
// URL and a browser login's return URL. Nothing may crash,
// and whatever decodes can be checked and archived again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/net/URL.h"
#include "platform/storage/KeyedUnarchiver.h"
#include "sdk/koko_openapi/ZuzurivOAuth.h"
#include "sdk/koko_openapi/messaging/OpenApi.h"
#include "sdk/koko_openapi/messaging/ZuzurivApiInterface.h"
#include "sdk/koko_openapi/net/APIResponse.h"
#include "sdk/koko_openapi/net/ZuzurivRequest.h"
#include "sdk/koko_openapi/ui/ZZLoginViewKit.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"

using namespace portico;
using namespace portico::sdk::koko_openapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<base::Error> error;
  (void)ZuzurivRequest::parseJsonResponse(bytes, &error);
  (void)ZuzurivRequest::bodyText(bytes);

  (void)ZuzurivUrlDecoder::decoderWithUrl(text);
  if (auto url = platform::net::URL::parse(text)) (void)ZZWebViewKit::kitCommandOf(*url);
  (void)ZuzurivOAuth::parseURLParams(text);
  (void)stringByEncodeUrl(text);
  (void)OpenApi::dictionaryByParseUrlFromSeparator(text, "?");

  (void)OpenApi::dictionaryFromArchive(bytes);
  if (auto message = ZuzurivApiInterface::decodeMessage(bytes)) {
    (void)ZuzurivApiInterface::messageVaild(message);
    (void)ZuzurivApiInterface::dataWithZuzurivReqMessage(message);
  }
  platform::UnarchiveOptions options;
  options.allowedClasses = {APIResponse::kClassName};
  (void)platform::KeyedUnarchiver::unarchiveObjectWithData(bytes, kokoOpenApiCodingRegistry(),
                                                           options);
  return 0;
}
