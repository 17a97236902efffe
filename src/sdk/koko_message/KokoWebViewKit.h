#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/Value.h"
#include "sdk/koko_message/api/KokoApiObjects.h"
#include "sdk/koko_openapi/api/KokoURLCoding.h"

namespace portico::platform::net {
class URL;
class URLRequest;
}  // namespace portico::platform::net

namespace portico::sdk::koko_openapi {
class KokoWebWindow;
struct KokoWebWindowDelegate;
}  // namespace portico::sdk::koko_openapi

namespace portico::sdk::koko_message {

class KokoApiContext;
struct KokoOpenUploadDelegate;

// Koko's web share in place of the Koko application: in the application, Koko's share page in
// the Open API SDK's web window (titled "分享"), which talks to us through
// "openjsbridge://<command>?…" loads (image upload, the web-share switch, the share result) while
// it is on the configured share-page host; or outside it, Koko's check page in Koko Browser or the
// system browser. Either way the share ends with a share-result URL on the application's own scheme
// "zuzuriv<app id>", which comes back through the application's URL handling as Koko's answer
// (message type 6). One per context; main thread only.
class KokoWebViewKit : public std::enable_shared_from_this<KokoWebViewKit> {
 public:
  explicit KokoWebViewKit(KokoApiContext& context);
  ~KokoWebViewKit();
  KokoWebViewKit(const KokoWebViewKit&) = delete;
  KokoWebViewKit& operator=(const KokoWebViewKit&) = delete;

  // True when `url` holds the application scheme "zuzuriv<app id>" and the share-result host.
  static bool canHanleOpenUrlFromSafari(KokoApiContext& context, std::string_view url);
  // The result message (type 6, a KokoApiResultObject) of a share-result URL, or null.
  static std::shared_ptr<KokoApiMessage> messageWithSafariUrl(KokoApiContext& context,
                                                              std::string_view url);
  // The JSON value of `text`; null for none or bad JSON.
  static base::Value JSONValue(const std::optional<std::string>& text);
  // The "name=value" pairs after the first `separator`, both percent-decoded (pieces that are not
  // exactly one pair with a name are skipped; a later name wins).
  static std::map<std::string, std::string> dictionaryByParseUrlFromSeparator(
      std::string_view url, std::string_view separator);

  // The two ways of sharing; send result codes (0, 1, 5, -1).
  int32_t openSDKWebKokoShare(const std::shared_ptr<KokoApiMessage>& message);
  int32_t openWebKokoShare(const std::shared_ptr<KokoApiMessage>& message);
  int32_t setSDKWebShareParam(const std::shared_ptr<KokoApiMessage>& message,
                              koko_openapi::QueryPairs& param);
  int32_t setShareParam(const std::shared_ptr<KokoApiMessage>& message,
                        koko_openapi::QueryPairs& param);
  // The page addresses for the parameters (adding the page's fixed entries).
  std::string webShareToPlaza(koko_openapi::QueryPairs& param);
  std::string webShareToFriend(koko_openapi::QueryPairs& param);
  std::string shareToPlaza(koko_openapi::QueryPairs& param);
  std::string shareToFriend(koko_openapi::QueryPairs& param);
  void setUploadImageData(const std::shared_ptr<KokoApiMessage>& message);
  void reset();
  bool isNewKokoBrowserInstall();
  bool isOldKokoBrowserInstall();

  // The share window's load decisions and its close.
  bool shouldStartLoadWithRequest(const platform::net::URLRequest& request);
  void didFinishedWithError();
  // The bridge commands.
  void handleOpenJSBridge(const platform::net::URL& url);
  static base::DictionaryRef parseJSURLParamter(const platform::net::URL& url);
  void doUploadImage(const platform::net::URL& url);
  void doUpdateSDKsWebShareEnableConfig(const platform::net::URL& url);
  void doUpdateShareResult(const platform::net::URL& url);
  // "uploadImageCallback(<JSON of result>)" in the share page.
  void returnResultToJs(const base::DictionaryRef& result);
  void executeJsScript(std::string script);

  // The share-result URL for the current state (cancel, or complete with {"ret":n}).
  std::string shareResultURL() const;
  // "zuzuriv<app id>", or none without a registered application id.
  std::optional<std::string> appScheme() const;

  const std::shared_ptr<koko_openapi::KokoWebWindow>& webViewKit() const { return webViewKit_; }
  bool isComplete = false;
  int32_t ret = 0;
  int32_t isClosed = 0;

 private:
  void fillPageEntries(koko_openapi::QueryPairs& param, bool plaza);
  bool pageOnSharePageHost() const;
  KokoApiContext& context_;
  std::shared_ptr<koko_openapi::KokoWebWindow> webViewKit_;
  std::shared_ptr<koko_openapi::KokoWebWindowDelegate> kitDelegate_;
  std::shared_ptr<KokoOpenUploadDelegate> uploadDelegate_;
};

}  // namespace portico::sdk::koko_message
