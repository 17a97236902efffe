#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/Value.h"
#include "platform/storage/KeyedCoding.h"
#include "sdk/koko_openapi/ZzApiTool.h"

namespace portico::platform {
class AppRouter;
class PasteboardServer;
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {
class ZuzurivApiReq;
class ZuzurivApiResp;
struct ZuzurivApiInterfaceDelegate;

// The platforms that send content requests.
enum ZuzurivPlatform : int64_t { kZuzurivPlatformKoko = 0, kZuzurivPlatformPlaza = 1 };

// A content URL's parts: scheme and host as the URL gives them, the path without its leading
// "/" (none when shorter than two characters), and the query's key=value pieces, not decoded
// (the first "=" splits; pieces without "=" are skipped; a later key replaces an earlier one).
struct ZuzurivUrlDecoder {
  std::string scheme;
  std::string host;
  std::optional<std::string> path;
  std::map<std::string, std::string> queryItem;

  // None for text that is not a URL.
  static std::optional<ZuzurivUrlDecoder> decoderWithUrl(std::string_view url);
};

// Small utilities of the content protocol.
struct ZuzurivApiUtil {
  // 32 lower-case hex digits of the MD5 of the text's UTF-8 bytes; none for none.
  static std::optional<std::string> md5(const std::optional<std::string>& text);
  // The "CFBundleURLSchemes" of the first URL type whose "CFBundleURLName" is `name`.
  static std::optional<std::vector<std::string>> scheme(const platform::Bundle& bundle,
                                                        std::string_view name);
  static std::optional<std::string> GetURLWithParam(const std::optional<std::string>& base,
                                                    const QueryPairs& params) {
    return ZzApiTool::GetURLWithParam(base, params);
  }
};

// The content-URL protocol with Koko and Plaza: a request arrives as a URL of one of this
// application's content schemes (the URL type "zuzurivApiIdentifier") naming a general-pasteboard
// item that holds a keyed archive of a ZuzurivApiReq under "object"; the answer, a ZuzurivApiResp
// embedding the request, goes back on the general pasteboard, announced with a Plaza content URL.
// Pasteboard data is outside input: only the message classes are decoded (a peer's newer subclass
// as its nearest known ancestor), bounded. One per SDK context; main thread only.
class ZuzurivApiInterface {
 public:
  ZuzurivApiInterface(std::shared_ptr<platform::Bundle> bundle,
                      std::shared_ptr<platform::PasteboardServer> pasteboards,
                      std::shared_ptr<platform::AppRouter> appRouter)
      : bundle_(std::move(bundle)),
        pasteboards_(std::move(pasteboards)),
        appRouter_(std::move(appRouter)) {}
  ZuzurivApiInterface(const ZuzurivApiInterface&) = delete;
  ZuzurivApiInterface& operator=(const ZuzurivApiInterface&) = delete;

  // True for a request or response content URL for this application.
  bool canOpenURL(std::string_view url) const;
  // Reads the message (once: the item is cleared) and hands a request to `delegate`; a refused
  // request (onZuzurivReq false) is answered at once with nRetCode -1. True for a request or a
  // response, false when there is no message.
  bool handleOpenURL(std::string_view url, const ZuzurivApiInterfaceDelegate* delegate);
  // Sends `response` to Plaza: -1 none, 0 not for Plaza (nothing sent) or sent, 1 Plaza missing,
  // 2 Plaza without the API, 3 invalid or too large, 4 the URL could not be opened.
  int32_t sendRespMessageToZuzurivApp(const std::shared_ptr<ZuzurivApiResp>& response);

  bool isZuzurivAppInstall(int64_t platform) const;
  bool isZuzurivAppSupportZuzurivApi(int64_t platform) const;
  bool installIphonePlaza() const { return isZuzurivAppInstall(kZuzurivPlatformPlaza); }
  bool iphonePlazaSupportApi() const {
    return isZuzurivAppSupportZuzurivApi(kZuzurivPlatformPlaza);
  }
  // Opens "zuzuriv<appId>.content://".
  bool openThirdApp(std::string_view appId);
  // No install page is known for either platform: always none.
  static std::optional<std::string> getZuzurivAppInstallUrl(int64_t /*platform*/) {
    return std::nullopt;
  }
  // Registration with a third application, and answers to one, are not part of the protocol:
  // registApp does nothing, and sendRespMessaageToThirdApp sends nothing and answers 2.
  static void registApp(std::string_view /*appId*/) {}
  static int64_t sendRespMessaageToThirdApp(const std::shared_ptr<ZuzurivApiResp>& /*response*/,
                                            std::string_view /*appId*/) {
    return 2;
  }

  // The message of a content URL: a ZuzurivApiReq or ZuzurivApiResp, or null.
  std::shared_ptr<platform::Codable> parseZuzurivMessage(std::string_view url);
  // Decodes a message archive; null for anything that is not one.
  static std::shared_ptr<platform::Codable> decodeMessage(std::span<const uint8_t> data);
  // The archive of a request or response under "object"; none for other objects.
  static std::optional<base::Bytes> dataWithZuzurivReqMessage(
      const std::shared_ptr<platform::Codable>& message);
  // Whether every message object of the request (or of the response's request) is valid.
  static bool messageVaild(const std::shared_ptr<platform::Codable>& message);
  // Writes the response on the general pasteboard; the Plaza URL that announces it (none for
  // other platforms).
  std::optional<std::string> packZuzurivRespMessage(const std::shared_ptr<ZuzurivApiResp>& response,
                                                    int64_t platform);
  // Writes the request on the general pasteboard as a response is written; no URL announces it
  // (`appId` is not used), so the answer is always none.
  std::optional<std::string> packZuzurivReqMessage(const std::shared_ptr<ZuzurivApiReq>& request,
                                                   std::string_view appId);

 private:
  std::string pasteboardType(const char* missingLog) const;
  std::shared_ptr<platform::Bundle> bundle_;
  std::shared_ptr<platform::PasteboardServer> pasteboards_;
  std::shared_ptr<platform::AppRouter> appRouter_;
};

}  // namespace portico::sdk::koko_openapi
