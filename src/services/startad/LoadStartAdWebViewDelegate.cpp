/*
 * Links the advertisement page to its host in both directions. A finished load hands the waiting
 * item to the page as a script, and the page answers with navigations to the command scheme, which
 * become actions on the host and its two web views. Both paths read the item given to setAdItem,
 * and the load path also needs isAdLoaded_ to be set by then. The host is held weakly and locked
 * anew in each callback, so a host that has gone turns commands into no action.
 */
#include "services/startad/LoadStartAdWebViewDelegate.h"

#include <exception>
#include <utility>

#include "base/Log.h"
#include "base/Text.h"
#include "container/JavaScriptString.h"
#include "container/json/JSON.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/webview/WebView.h"
#include "plugins/common/PageOptions.h"
#include "services/startad/StartAdReply.h"

namespace portico::services::startad {
namespace {

using container::javaScriptStringContent;

constexpr const char* kCommandScheme = "LumoAD";
constexpr const char* kSuccessEvent = "APP_BOOTAD_SUCCESS";

// The text under `key` as the page scripts take it; empty when absent or null.
std::string textOf(const base::Dictionary* dictionary, std::string_view key) {
  // A null dictionary counts as a missing key, so callers may pass adItem_.get() before an item
  // has been set.
  const base::Value* value = dictionary ? dictionary->find(key) : nullptr;
  if (value == nullptr || value->isNull()) return {};
  return plugins::descriptionOf(value);
}

}  // namespace

LoadStartAdWebViewDelegate::LoadStartAdWebViewDelegate(std::weak_ptr<StartAdHost> host,
                                                       std::filesystem::path cachesDirectory)
    : host_(std::move(host)), cachesDirectory_(std::move(cachesDirectory)) {}

void LoadStartAdWebViewDelegate::webViewDidFinishLoad() {
  if (isAdLoaded_ && adItem_) {
    base::Result<std::string> json = container::json::JSONStringWithOptions(
        base::Value(adItem_), container::json::JCSerializeOptionPretty);
    // Either lookup may give null here. They are dereferenced only in the last branch, after
    // namesPlainFiles has established that both are texts.
    const base::Value* id = adItem_->find("id");
    const base::Value* imageName = adItem_->find("imageName");
    std::shared_ptr<StartAdHost> host = host_.lock();
    std::shared_ptr<platform::WebView> page = host ? host->advertisementWebView() : nullptr;
    if (!json.ok()) {
      base::log("webViewDidFinishLoad error:" + json.error().localizedDescription());
    } else if (!namesPlainFiles(*adItem_)) {
      // The page is never pointed at a file outside the item's own folder.
      base::log("webViewDidFinishLoad error: the item names no plain file: " +
                base::logField(*json));
    } else if (page) {
      std::string imageURL =
          advertisementImageURL(cachesDirectory_.string(), *id->asString(), *imageName->asString());
      // The JSON goes in bare, as an object literal, while the URL stands between single quotes
      // and so must be escaped as string content.
      page->evaluateJavaScript("showAd(" + *json + ",'" + javaScriptStringContent(imageURL) + "')");
      page->setHidden(false);
    }
  }
  // Set on every path, also when no item waits or the item was refused, so it tells that the page
  // loaded and not that an advertisement is showing.
  isWebViewLoaded_ = true;
}

bool LoadStartAdWebViewDelegate::shouldStartLoadWithRequest(
    const platform::net::URLRequest& request, platform::NavigationType) {
  // Only the item's id is filled in here, empty without an item; sendEvent adds the event code
  // under "id".
  base::DictionaryRef event = base::Dictionary::make({{"ADOBJ_ID", textOf(adItem_.get(), "id")}});
  std::shared_ptr<StartAdHost> host = host_.lock();
  std::shared_ptr<platform::WebView> page = host ? host->advertisementWebView() : nullptr;
  // Must be read before the page is hidden further down, because it decides whether events are
  // sent. A missing page counts as hidden.
  bool wasHidden = !page || page->isHidden();

  const platform::net::URL& url = request.url();
  if (!url.hasScheme(kCommandScheme)) return true;
  const std::string& text = url.absoluteString();
  std::string_view command = std::string_view(text).substr(text.find(':') + 1);
  if (!host) return false;

  if (base::text::equalsIgnoringCase(command, "SHOW")) {
    // Until both conditions hold the command does nothing and the splash stays, so a SHOW that
    // comes too early has to be repeated by the page.
    if (host->isAppJSLoaded() && host->isSplashImageVisible()) {
      if (page) page->evaluateJavaScript("try{showAdPage();}catch(eeeex){}");
      host->hideSplashImage();
    }
    return false;
  }
  const char* ending = nullptr;
  if (base::text::equalsIgnoringCase(command, "CLOSE")) ending = "APP_BOOTAD_CLOSE";
  if (base::text::equalsIgnoringCase(command, "CLOSE_AUTO")) ending = "APP_BOOTAD_AUTOCLOSE";
  bool change = base::text::equalsIgnoringCase(command, "CHANGE");
  if (change) ending = "APP_BOOTAD_CHANGE";
  // An unknown command is swallowed: no action, but still no navigation.
  if (ending == nullptr) return false;

  // Done before the try block, so an exception from the scripts below finds the advertisement
  // already hidden.
  if (page) page->setHidden(true);
  try {
    std::shared_ptr<platform::WebView> main = host->mainWebView();
    // This does not depend on wasHidden: a CHANGE from a hidden page still runs the script but
    // sends no events.
    if (change && main) {
      main->evaluateJavaScript("try{APP.main.executeJsCode('" +
                               javaScriptStringContent(textOf(adItem_.get(), "changeUrl")) +
                               "')}catch(eex){}");
    }
    if (!wasHidden) {
      // Success goes first, then the ending. A further CLOSE once the page is hidden reports
      // nothing.
      sendEvent(event, kSuccessEvent, *host);
      sendEvent(event, ending, *host);
    }
  } catch (const std::exception& e) {
    base::log(std::string("exception:") + base::logField(e.what()));
  }
  return false;
}

void LoadStartAdWebViewDelegate::sendEvent(const base::DictionaryRef& event, std::string_view code,
                                           StartAdHost& host) {
  // Overwrites the code of the previous event in the same dictionary, which works because the
  // script text is built from it before this call returns.
  event->set("id", code);
  std::shared_ptr<platform::WebView> main = host.mainWebView();
  if (main) writeJsWithDictionary(event, *main);
}

void LoadStartAdWebViewDelegate::writeJsWithDictionary(const base::DictionaryRef& dictionary,
                                                       platform::WebView& webView) {
  try {
    // The script's own catch covers errors raised inside the page; the C++ catch keeps a failure
    // of the first event from stopping the second.
    webView.evaluateJavaScript(
        "try{APP.underly.insertCode('" + javaScriptStringContent(textOf(dictionary.get(), "id")) +
        "','" + javaScriptStringContent(textOf(dictionary.get(), "ADOBJ_ID")) + "');}catch(eee){}");
  } catch (const std::exception& e) {
    base::log(std::string("writeJsWithDictionary exception:") + base::logField(e.what()));
  }
}

}  // namespace portico::services::startad
