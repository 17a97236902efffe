/*
 * Runs one share at a time through Koko's web pages and turns the outcome into a share-result URL.
 * An open call resets the state, turns the message into query entries, builds the page address and
 * opens it in the web window or in a browser. In the window, page loads pass through
 * shouldStartLoadWithRequest, which lets them go on, takes them as bridge commands, or takes them
 * as the final result. Bridge commands update the shared upload object or the result fields. The
 * window path ends by handing a result URL to the application router, and messageWithSafariUrl
 * parses such a URL back into a message.
 */
#include "sdk/koko_message/KokoWebViewKit.h"

#include "base/Number.h"
#include "base/Text.h"
#include "platform/ipc/AppRouter.h"
#include "platform/json/JSONSerialization.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/webview/WebView.h"
#include "sdk/koko_message/KokoApiContext.h"
#include "sdk/koko_message/KokoApiDatastore.h"
#include "sdk/koko_message/KokoApiLog.h"
#include "sdk/koko_message/KokoOpenApiUtility.h"
#include "sdk/koko_message/KokoOpenUpload.h"
#include "sdk/koko_openapi/api/KokoOpenApiKit.h"

namespace portico::sdk::koko_message {

namespace {

// Replaces the value in place when the key is present, otherwise appends, so a list built through
// here holds a key once and keeps its first position. A later write wins: setting "title" twice
// leaves one entry with the second text.
void setParam(koko_openapi::QueryPairs& param, std::string_view key, std::string value) {
  for (auto& [k, v] : param) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  param.emplace_back(std::string(key), std::move(value));
}

// Lengths count UTF-16 units, not bytes. With a limit of 40, a text of 40 units comes back whole,
// while one of 41 units is cut to 39, or to 38 if the cut would split a surrogate pair.
std::string cut(const std::string& text, size_t limit) {
  if (base::text::utf16Length(text) <= limit) return text;
  // One unit shorter than the limit; a surrogate pair is never split (then one unit less).
  return std::string(base::text::truncateUtf16(text, limit - 1));
}

// Gives a JSON value the text form it has in a query or in a result's error field. Null, arrays
// and dictionaries match no branch and become the literal text "(null)", so callers get a
// non-empty text for a missing value too.
std::string parameterText(const base::Value& value) {
  if (std::optional<std::string_view> text = value.asString()) return std::string(*text);
  if (value.isInteger()) return std::to_string(value.intValue());
  if (value.isReal()) {
    double d = value.doubleValue();
    // A real number that survives the trip through int64_t is written without a fraction: 3.0
    // becomes "3", while 2.5 fails the comparison and becomes "2.500000".
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      return std::to_string(static_cast<int64_t>(d));
    }
    return base::formatFixed(d, 6);
  }
  if (value.isBool()) return *value.asBool() ? "1" : "0";
  return "(null)";
}

// Reads the leading decimal number and ignores what follows: "12abc" gives 12. Text with no
// leading number gives 0, so callers that treat 0 as a value of its own cannot tell the two apart.
int32_t intOf(std::string_view text) {
  return static_cast<int32_t>(std::strtol(std::string(text).c_str(), nullptr, 10));
}

}  // namespace

KokoWebViewKit::KokoWebViewKit(KokoApiContext& context) : context_(context) {
  // The window is made once and reused by later shares, so what belongs to a single share has to
  // be cleared by reset().
  webViewKit_ = context_.openApi().makeWebWindow();
}

KokoWebViewKit::~KokoWebViewKit() = default;

// Share-result URLs.

std::optional<std::string> KokoWebViewKit::appScheme() const {
  const Text& appId = context_.datastore().appId;
  // An empty id counts as none, since the bare prefix would not be the application's own scheme.
  // An id of "123" gives "zuzuriv123".
  if (!appId || appId->empty()) return std::nullopt;
  return "zuzuriv" + *appId;
}

bool KokoWebViewKit::canHanleOpenUrlFromSafari(KokoApiContext& context, std::string_view url) {
  const Text& appId = context.datastore().appId;
  if (url.empty() || !appId || appId->empty()) return false;
  const std::string& host = context.settings().shareResultHost;
  // Both are substring tests on the whole URL text. The host needs its own emptiness check because
  // an empty string is found at position 0 of any text, which would make the second test always
  // succeed.
  return url.find("zuzuriv" + *appId) != std::string_view::npos && !host.empty() &&
         url.find(host) != std::string_view::npos;
}

std::map<std::string, std::string> KokoWebViewKit::dictionaryByParseUrlFromSeparator(
    std::string_view url, std::string_view separator) {
  std::map<std::string, std::string> pairs;
  // Without the separator the result is empty, which callers then see as a missing "action". They
  // pass "?#", matching the "/?#" that shareResultURL writes.
  size_t at = url.find(separator);
  if (at == std::string_view::npos) return pairs;
  koko_openapi::forEachQueryPiece(
      url.substr(at + separator.size()), [&pairs](std::string_view piece) {
        size_t equals = piece.find('=');
        if (equals == std::string_view::npos || equals == 0) return;
        // A second "=" makes the split ambiguous, so the piece is dropped: "a=b" is kept, "a=b=c"
        // and "=b" are not. An encoded "%3D" inside a value is fine, because decoding happens
        // after this test.
        if (piece.find('=', equals + 1) != std::string_view::npos) return;
        auto name = koko_openapi::URLDecodedString(piece.substr(0, equals));
        auto value = koko_openapi::URLDecodedString(piece.substr(equals + 1));
        if (name && value && !name->empty()) pairs[*name] = *value;
      });
  return pairs;
}

base::Value KokoWebViewKit::JSONValue(const std::optional<std::string>& text) {
  if (!text) return base::Value();
  auto value = platform::JSONSerialization::JSONObjectWithData(*text);
  return value ? *value : base::Value();
}

// Reads back what shareResultURL or the share page wrote. A complete result with {"ret":0} yields
// the error text "0", a cancel yields "-4", and a missing or unknown result yields "-5". URLs that
// are not a share result for this application give null, so callers must check for it.
std::shared_ptr<KokoApiMessage> KokoWebViewKit::messageWithSafariUrl(KokoApiContext& context,
                                                                     std::string_view url) {
  if (!canHanleOpenUrlFromSafari(context, url)) return nullptr;
  auto pairs = dictionaryByParseUrlFromSeparator(url, "?#");
  auto action = pairs.find("action");
  if (action == pairs.end() || (action->second != "shareToKoko" && action->second != "share")) {
    return nullptr;
  }
  auto result = std::make_shared<KokoApiResultObject>();
  auto outcome = pairs.find("result");
  if (outcome != pairs.end() && outcome->second == "cancel") {
    result->error = "-4";
    result->errorDescription = "the user give up the current operation";
  } else if (outcome != pairs.end() && outcome->second == "complete") {
    auto response = pairs.find("response");
    base::Value json =
        JSONValue(response == pairs.end() ? std::nullopt : std::optional(response->second));
    base::DictionaryRef answer = json.asDictionary();
    // A response that is missing or is not a JSON dictionary still produces a message: its error
    // text is then "(null)" and it has no description.
    result->error = parameterText(answer ? answer->get("ret") : base::Value());
    if (answer) {
      if (std::optional<std::string_view> msg =
              (answer->find("msg") ? answer->find("msg")->asString() : std::nullopt))
        result->errorDescription = std::string(*msg);
    }
  } else {
    result->error = "-5";
    result->errorDescription = "unknown error";
  }
  return KokoApiMessage::messageWithObject(result, kKokoMessageKokoResponse);
}

// Depends on isComplete first: until that is set the URL says cancel, whatever ret holds. The JSON
// is percent-encoded so that it stays one value when the URL is split into pairs again. Without an
// application id the scheme falls back to the bare prefix.
std::string KokoWebViewKit::shareResultURL() const {
  std::string url = appScheme().value_or("zuzuriv") + "://" + context_.settings().shareResultHost +
                    "/?#action=shareToKoko";
  if (!isComplete) return url + "&result=cancel";
  return url + "&result=complete&response=" +
         koko_openapi::URLEncodedString("{\"ret\":" + std::to_string(ret) + "}");
}

// Parameters.

void KokoWebViewKit::reset() {
  isComplete = false;
  ret = 0;
  isClosed = 0;
}

// Accepts news and image objects, subclasses included, and answers 1 for other content or a null
// message. The title must be present but may be empty. Entries are gathered in a local list and
// merged at the end, so a failing call leaves the caller's param untouched.
int32_t KokoWebViewKit::setSDKWebShareParam(const std::shared_ptr<KokoApiMessage>& message,
                                            koko_openapi::QueryPairs& param) {
  const KokoApiObject* object = message ? message->object.get() : nullptr;
  const bool news = isKindOf<KokoApiNewsObject>(object);
  if (!news && !isKindOf<KokoApiImageObject>(object)) return 1;
  if (!object->title) return 5;
  koko_openapi::QueryPairs dict;
  setParam(dict, "title", cut(*object->title, 40));
  if (object->description) setParam(dict, "summary", cut(*object->description, 200));
  KokoOpenUpload& upload = context_.upload();
  if (news) {
    const auto& link = static_cast<const KokoApiNewsObject&>(*object);
    std::string url = link.url ? link.url->absoluteString() : std::string();
    if (url.empty()) return 5;
    setParam(dict, "targeturl", url);
    std::string preview = link.previewImageURL ? link.previewImageURL->absoluteString() : "";
    // News picks its picture source here. A preview address is preferred and goes out as imageUrl
    // with shareType 3. Bytes without an address give shareType 2 and an upload id, as the page
    // has to ask for the upload later. With neither, shareType is 3 and there is no imageUrl.
    if (preview.empty() && link.previewImageData) {
      setParam(dict, "shareType", "2");
      setParam(dict, "uploadid", std::to_string(upload.getUploadID()));
    } else {
      setParam(dict, "shareType", "3");
    }
    if (!preview.empty()) setParam(dict, "imageUrl", preview);
  } else {
    setParam(dict, "shareType", "1");
    setParam(dict, "uploadid", std::to_string(upload.getUploadID()));
  }
  base::DictionaryRef info = context_.openApi().sdkInfo(*context_.services().deviceProfile);
  // The device entries go in after the content and before the fixed ones, so on an equal key they
  // replace the former and are replaced by the latter.
  for (const std::string& key : info->keys()) setParam(dict, key, parameterText(info->get(key)));
  const Text& appId = context_.datastore().appId;
  // Checked after the content, so a bad message answers 1 or 5 even when no application id is
  // registered.
  if (!appId || appId->empty()) return -1;
  setParam(dict, "appId", *appId);
  setParam(dict, "nobar", "1");
  bool wifi = context_.openApi().reachableViaWiFi();
  setParam(dict, "wifi", wifi ? "1" : "0");
  // Absent login values are sent as empty texts, so the two keys are present in the query either
  // way.
  setParam(dict, "openid", context_.datastore().openId.value_or(""));
  setParam(dict, "access_token", context_.datastore().webviewToken.value_or(""));
  for (auto& [key, value] : dict) setParam(param, key, value);
  return 0;
}

// The variant for pages outside the application. It takes links of any kind but no images, and
// needs a non-empty title. No upload id is added, because the bridge that serves uploads exists in
// the share window alone; a preview held as bytes is therefore not sent.
int32_t KokoWebViewKit::setShareParam(const std::shared_ptr<KokoApiMessage>& message,
                                      koko_openapi::QueryPairs& param) {
  const KokoApiObject* object = message ? message->object.get() : nullptr;
  if (!isKindOf<KokoApiURLObject>(object)) return 1;
  if (!object->title || object->title->empty()) return 5;
  const auto& link = static_cast<const KokoApiURLObject&>(*object);
  koko_openapi::QueryPairs dict;
  setParam(dict, "title", cut(*object->title, 40));
  if (object->description) setParam(dict, "summary", cut(*object->description, 200));
  std::string url = link.url ? link.url->absoluteString() : std::string();
  if (url.empty()) return 5;
  setParam(dict, "targeturl", url);
  if (link.previewImageURL && !link.previewImageURL->absoluteString().empty()) {
    setParam(dict, "imageUrl", link.previewImageURL->absoluteString());
  }
  base::DictionaryRef info = context_.openApi().sdkInfo(*context_.services().deviceProfile);
  for (const std::string& key : info->keys()) setParam(dict, key, parameterText(info->get(key)));
  const Text& appId = context_.datastore().appId;
  if (!appId || appId->empty()) return -1;
  setParam(dict, "appId", *appId);
  // Reached on success only, so an error code means that param is as the caller passed it.
  for (auto& [key, value] : dict) setParam(param, key, value);
  return 0;
}

// Changes the caller's list, so the address builders that call this do too. The entries overwrite
// equal keys already there. The site entry is left out when the application has no name.
void KokoWebViewKit::fillPageEntries(koko_openapi::QueryPairs& param, bool plaza) {
  if (plaza) {
    setParam(param, "page", "plshare.html");
    setParam(param, "loginpage", "loginindex.html");
    setParam(param, "logintype", "plaza");
  } else {
    setParam(param, "page", "shareindex.html");
    setParam(param, "style", "9");
  }
  if (context_.datastore().appName) setParam(param, "site", *context_.datastore().appName);
}

// This builder and the three after it return an empty string when no address could be made, rather
// than an error code.
std::string KokoWebViewKit::webShareToPlaza(koko_openapi::QueryPairs& param) {
  fillPageEntries(param, true);
  return context_.openApi()
      .urlWithParams("http://" + context_.settings().webSharePageHost +
                         "/open/connect/widget/mobile/sdk_plshare/index.htm",
                     param)
      .value_or("");
}

std::string KokoWebViewKit::webShareToFriend(koko_openapi::QueryPairs& param) {
  fillPageEntries(param, false);
  return context_.openApi()
      .urlWithParams("http://" + context_.settings().webSharePageHost +
                         "/open/connect/widget/mobile/kokoshare/index.html",
                     param)
      .value_or("");
}

std::string KokoWebViewKit::shareToPlaza(koko_openapi::QueryPairs& param) {
  fillPageEntries(param, true);
  return context_.openApi()
      .urlWithParams("http://" + context_.settings().webShareCheckHost + "/api/check2", param)
      .value_or("");
}

std::string KokoWebViewKit::shareToFriend(koko_openapi::QueryPairs& param) {
  fillPageEntries(param, false);
  return context_.openApi()
      .urlWithParams("http://" + context_.settings().webShareCheckHost + "/api/check", param)
      .value_or("");
}

// Stores the picture bytes in the shared upload object before the page opens. Nothing is sent yet:
// the transfer starts when the page issues its uploadImage command and doUploadImage runs. News
// bytes are stored only without a preview address, since the page then has no other source for the
// picture.
void KokoWebViewKit::setUploadImageData(const std::shared_ptr<KokoApiMessage>& message) {
  KokoOpenUpload& upload = context_.upload();
  const KokoApiObject* object = message ? message->object.get() : nullptr;
  if (const auto* news = dynamic_cast<const KokoApiNewsObject*>(object)) {
    if (!news->previewImageURL && news->previewImageData && !news->previewImageData->empty()) {
      upload.uploadImageData = news->previewImageData;
    }
  } else if (isMemberOf<KokoApiImageObject>(object)) {
    upload.uploadImageData = static_cast<const KokoApiImageObject&>(*object).data;
  }
  upload.appId = context_.datastore().appId;
}

bool KokoWebViewKit::isNewKokoBrowserInstall() {
  return KokoOpenApiUtility(context_).canOpenURL("mkokobrowser://");
}

bool KokoWebViewKit::isOldKokoBrowserInstall() {
  return KokoOpenApiUtility(context_).canOpenURL("mkokolitebrowser://");
}

// Opening.

int32_t KokoWebViewKit::openSDKWebKokoShare(const std::shared_ptr<KokoApiMessage>& message) {
  reset();
  koko_openapi::QueryPairs param;
  int32_t code = setSDKWebShareParam(message, param);
  // Past this point message is not null, because a null message has already returned 1. The
  // dereference below relies on that.
  if (code != 0) return code;
  std::string page =
      message->type == kKokoMessageToPlaza ? webShareToPlaza(param) : webShareToFriend(param);
  // The outcome comes back as a URL on this scheme, so without its registration the share would
  // open but its answer could never reach the application. The test runs before upload data is
  // stored or the window opens.
  if (!context_.openApi().isSchemeRegistered(*context_.services().bundle, appScheme())) {
    return 1;
  }
  setUploadImageData(message);
  if (!kitDelegate_) {
    kitDelegate_ = std::make_shared<koko_openapi::KokoWebWindowDelegate>();
    // The kit owns this delegate, so a strong capture would form a cycle and keep the kit alive
    // for good. weak_from_this also requires the kit to be held by a std::shared_ptr; otherwise
    // the pointer is empty and these callbacks do nothing.
    std::weak_ptr<KokoWebViewKit> weak = weak_from_this();
    kitDelegate_->shouldStartLoadWithRequest = [weak](const platform::net::URLRequest& request,
                                                      platform::NavigationType) {
      auto self = weak.lock();
      // Once the kit is gone there is nobody to interpret loads, so they are let through.
      return self ? self->shouldStartLoadWithRequest(request) : true;
    };
    kitDelegate_->didFinishWithError = [weak](const std::optional<base::Error>&) {
      if (auto self = weak.lock()) self->didFinishedWithError();
    };
    kitDelegate_->didLoadWithContentError = [](const base::Error&) {};
    kitDelegate_->didLoadWithNetworkError = [](const base::Error&) {};
    kitDelegate_->shouldAutorotateToInterfaceOrientation = [](platform::InterfaceOrientation) {
      return true;
    };
    kitDelegate_->shouldAutorotate = [] { return true; };
    kitDelegate_->supportedInterfaceOrientations = [] { return 30u; };
  }
  webViewKit_->openPage(std::move(page), std::string("分享"), kitDelegate_);
  return 0;
}

int32_t KokoWebViewKit::openWebKokoShare(const std::shared_ptr<KokoApiMessage>& message) {
  reset();
  koko_openapi::QueryPairs param;
  int32_t code = setShareParam(message, param);
  if (code != 0) return code;
  std::string page =
      message->type == kKokoMessageToPlaza ? shareToPlaza(param) : shareToFriend(param);
  // This platform runs several applications at once, so the page's way back always exists.
  if (!context_.openApi().isSchemeRegistered(*context_.services().bundle, appScheme())) {
    return 1;
  }
  std::string target;
  // Tries the targets in order: the newer browser, the older one on system version 6.0 or later,
  // then whatever opens the page address itself. An older browser on system 5.1, for example,
  // falls through to the plain address.
  if (isNewKokoBrowserInstall()) {
    target = "mkokobrowser://url=" + page;
  } else if (isOldKokoBrowserInstall() &&
             context_.openApi().systemVersion(*context_.services().deviceProfile) >= 6.0) {
    target = "mkokolitebrowser://url=" + page;
  } else if (context_.services().appRouter->canOpenURL(page)) {
    target = page;
  } else {
    return 1;
  }
  // A 0 means that the page was opened, not that the user shared. The outcome arrives later as a
  // share-result URL.
  return context_.services().appRouter->openURL(target) ? 0 : 1;
}

// The share window.

bool KokoWebViewKit::pageOnSharePageHost() const {
  std::shared_ptr<platform::WebView> webview = webViewKit_->pageWebView();
  // With no web view or no request the page cannot be identified, so the answer is false and
  // bridge commands are ignored.
  if (!webview) return false;
  auto request = webview->request();
  if (!request) return false;
  // The main document's address is preferred because a bridge load may come from a frame; the
  // request's own address serves when that is empty.
  const platform::net::URL& page =
      request->mainDocumentURL().isEmpty() ? request->url() : request->mainDocumentURL();
  // The configured host may carry a port.
  const std::string& host = context_.settings().webSharePageHost;
  return base::text::equalsIgnoringCase(page.host(), host) ||
         base::text::equalsIgnoringCase(page.hostHeader(), host);
}

// Returning false stops the load. This happens for a share result, which closes the window, and
// for bridge URLs, which are commands and not pages. Everything else loads normally, including a
// URL that matches the scheme and host but carries no share action.
bool KokoWebViewKit::shouldStartLoadWithRequest(const platform::net::URLRequest& request) {
  const platform::net::URL& url = request.url();
  if (url.isEmpty()) return true;
  const std::string& text = url.absoluteString();
  auto contains = [&text](const Text& part) {
    return part && !part->empty() && text.find(*part) != std::string::npos;
  };
  const std::string& host = context_.settings().shareResultHost;
  // Any one of the three identifiers is enough, but the result host must appear as well. Absent or
  // empty identifiers never match.
  if ((contains(appScheme()) || contains(context_.datastore().scheme) ||
       contains(context_.datastore().appId)) &&
      !host.empty() && text.find(host) != std::string::npos) {
    auto pairs = dictionaryByParseUrlFromSeparator(text, "?#");
    auto action = pairs.find("action");
    if (action == pairs.end() || (action->second != "shareToKoko" && action->second != "share")) {
      return true;
    }
    auto outcome = pairs.find("result");
    if (outcome != pairs.end() && outcome->second == "cancel") {
      context_.upload().cancelUpload();
    } else if (outcome != pairs.end() && outcome->second == "complete") {
      isComplete = true;
      auto response = pairs.find("response");
      base::DictionaryRef json =
          JSONValue(response == pairs.end() ? std::nullopt : std::optional(response->second))
              .asDictionary();
      ret = json ? static_cast<int32_t>(json->get("ret").intValue()) : 0;
    }
    // Set before closing, so a didFinishedWithError caused by the close returns early and does not
    // open a second result URL. A result that is neither cancel nor complete also gets here and is
    // passed on as it stands.
    isClosed = 1;
    // A local reference keeps the window alive for the whole of doClose, whatever the close sets
    // off.
    std::shared_ptr<koko_openapi::KokoWebWindow> kit = webViewKit_;
    kit->doClose();
    // Handed to the application's own URL handling, which reads it as Koko's answer; a failure
    // to open it is not reported.
    (void)context_.services().appRouter->openURL(text);
    return false;
  }
  if (url.hasScheme("openjsbridge")) {
    handleOpenJSBridge(url);
    return false;
  }
  return true;
}

void KokoWebViewKit::didFinishedWithError() {
  // Comes before the isClosed test, so a running upload is cancelled even when the result has
  // already been delivered.
  context_.upload().cancelUpload();
  if (isClosed != 0) return;
  isClosed = 1;
  std::shared_ptr<koko_openapi::KokoWebWindow> kit = webViewKit_;
  kit->doClose();
  (void)context_.services().appRouter->openURL(shareResultURL());
}

base::DictionaryRef KokoWebViewKit::parseJSURLParamter(const platform::net::URL& url) {
  auto params = base::Dictionary::make();
  koko_openapi::forEachQueryPiece(url.query(), [&params](std::string_view piece) {
    size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return;
    std::string_view rest = piece.substr(equals + 1);
    // Unlike dictionaryByParseUrlFromSeparator, a value with a further "=" is shortened and not
    // dropped: "a=b=c" stores "b" under "a". Pieces without any "=" are skipped.
    std::string_view value = rest.substr(0, rest.find('='));
    auto name = koko_openapi::URLDecodedString(piece.substr(0, equals));
    auto decoded = koko_openapi::URLDecodedString(value);
    if (name && decoded) params->set(*name, *decoded);
  });
  return params;
}

void KokoWebViewKit::handleOpenJSBridge(const platform::net::URL& url) {
  // The commands hand the user's login state to an upload and change the web-share switch: only
  // Koko's share page may give them.
  if (!pageOnSharePageHost()) {
    KOKO_API_LOG(context_.log(), "openjsbridge command ignored: the page is not Koko's share page");
    return;
  }
  std::string command = url.host();
  if (command == "uploadImage") {
    doUploadImage(url);
  } else if (command == "updateSDKWebShare") {
    doUpdateSDKsWebShareEnableConfig(url);
  } else if (command == "updateShareResult") {
    doUpdateShareResult(url);
  }
}

void KokoWebViewKit::doUploadImage(const platform::net::URL& url) {
  base::DictionaryRef params = parseJSURLParamter(url);
  KokoOpenUpload& upload = context_.upload();
  auto text = [&params](std::string_view key) -> Text {
    if (std::optional<std::string_view> value =
            (params->find(key) ? params->find(key)->asString() : std::nullopt))
      return std::string(*value);
    return std::nullopt;
  };
  // A parameter the page leaves out clears the field, so login values from an earlier upload are
  // not reused.
  upload.openId = text("openid");
  upload.accessToken = text("access_token");
  if (!uploadDelegate_) {
    uploadDelegate_ = std::make_shared<KokoOpenUploadDelegate>();
    std::weak_ptr<KokoWebViewKit> weak = weak_from_this();
    uploadDelegate_->onKokoOpenUploadResult = [weak](const base::DictionaryRef& result) {
      if (auto self = weak.lock()) self->returnResultToJs(result);
    };
  }
  // The delegate, login values and parameters are all in place before postUploadImage, so a result
  // that comes back at once still finds its receiver.
  upload.uploadDelegate = uploadDelegate_;
  upload.uploadDict = params;
  upload.postUploadImage();
}

void KokoWebViewKit::doUpdateSDKsWebShareEnableConfig(const platform::net::URL& url) {
  base::DictionaryRef params = parseJSURLParamter(url);
  std::optional<std::string_view> appid =
      (params->find("appid") ? params->find("appid")->asString() : std::nullopt);
  std::optional<std::string_view> value =
      (params->find("sdkWebShare") ? params->find("sdkWebShare")->asString() : std::nullopt);
  const Text& registered = context_.datastore().appId;
  // The switch changes only when the page names this application's own id and sends a value.
  // Otherwise the setting stays as it was.
  if (!appid || !registered || *appid != *registered || !value || value->empty()) return;
  int32_t enable = intOf(*value);
  koko_openapi::KokoOpenApiKit& openApi = context_.openApi();
  // The page's numbers are mapped, not passed on: 0 stores 2 and 1 stores 1. Other numbers change
  // nothing.
  if (enable == 0) {
    openApi.updateServerSDKWebKokoShare(2);
  } else if (enable == 1) {
    openApi.updateServerSDKWebKokoShare(1);
  }
}

void KokoWebViewKit::doUpdateShareResult(const platform::net::URL& url) {
  base::DictionaryRef params = parseJSURLParamter(url);
  if (std::optional<std::string_view> value =
          (params->find("ret") ? params->find("ret")->asString() : std::nullopt))
    ret = intOf(*value);
  // Leaves the window open; the outcome is reported when it closes. A ret of 0 makes that close
  // count as complete, while a ret of 5 leaves isComplete as it was, so after a fresh reset the
  // close is reported as cancel.
  if (ret == 0) isComplete = true;
}

void KokoWebViewKit::returnResultToJs(const base::DictionaryRef& result) {
  if (!result) return;
  auto json = platform::JSONSerialization::stringWithJSONObject(base::Value(result));
  if (!json) return;
  // The JSON text is placed in the call as a JavaScript literal, so the page receives an object
  // and not a string to parse.
  executeJsScript("uploadImageCallback(" + *json + ")");
}

void KokoWebViewKit::executeJsScript(std::string script) {
  std::weak_ptr<KokoWebViewKit> weak = weak_from_this();
  // The script runs on a later turn of the main run loop, not inside the caller. The kit and its
  // web view are therefore looked up at that time, and the script is dropped if either is gone.
  context_.services().mainRunLoop->post([weak, script = std::move(script)] {
    auto self = weak.lock();
    if (!self) return;
    if (std::shared_ptr<platform::WebView> webview = self->webViewKit_->pageWebView()) {
      // Nobody reads the page's answer: it is not waited for.
      webview->evaluateJavaScript(script);
    }
  });
}

}  // namespace portico::sdk::koko_message
