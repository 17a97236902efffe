/*
 * Builds the SDK's long-lived parts and connects them to the Open API SDK. Settings are read from
 * a dictionary over built-in defaults. The constructor makes the store, the log and the pasteboard
 * manager, then installs a table of callbacks through which the Open API SDK writes login state
 * straight into the store. The destructor withdraws that table and drops the waiting tasks while
 * the parts are still alive. The uploader and the web kit are made on first use, and message marks
 * are held weakly so that they never lengthen a message's life.
 */
#include "sdk/koko_message/KokoApiContext.h"

#include <algorithm>

#include "base/Exception.h"
#include "platform/Platform.h"
#include "platform/net/URL.h"
#include "platform/runloop/RunLoop.h"
#include "platform/storage/Sandbox.h"
#include "sdk/common/Registrations.h"
#include "sdk/koko_message/KokoApi.h"
#include "sdk/koko_message/KokoApiDatastore.h"
#include "sdk/koko_message/KokoApiLog.h"
#include "sdk/koko_message/KokoApiTask.h"
#include "sdk/koko_message/KokoOpenUpload.h"
#include "sdk/koko_message/KokoPasteboard.h"
#include "sdk/koko_message/KokoWebViewKit.h"
#include "sdk/koko_openapi/api/KokoOpenApiClasses.h"
#include "sdk/koko_openapi/api/KokoOpenApiKit.h"

namespace portico::sdk::koko_message {

KokoMessageServices KokoMessageServices::from(
    const platform::Platform& platform, std::shared_ptr<koko_openapi::KokoOpenApiKit> openApi) {
  // The initialisers are positional, so their order must follow the member order of
  // KokoMessageServices.
  return KokoMessageServices{platform.mainRunLoop,   platform.urlLoader, platform.pasteboards,
                             platform.appRouter,     platform.bundle,    platform.sandbox,
                             platform.deviceProfile, std::move(openApi)};
}

KokoMessageSettings KokoMessageSettings::fromRegistrations(const base::DictionaryRef& ids) {
  KokoMessageSettings settings;
  common::readRegisteredText(ids, "KokoAppStoreURL", settings.appStoreURL);
  common::readRegisteredText(ids, "KokoErrorPageURL", settings.errorPageURL);
  common::readRegisteredText(ids, "KokoPresenceURL", settings.presenceURL);
  common::readRegisteredText(ids, "KokoPreviewUploadURL", settings.previewUploadURL);
  common::readRegisteredText(ids, "KokoShareImageUploadURL", settings.shareImageUploadURL);
  common::readRegisteredText(ids, "KokoWebSharePageHost", settings.webSharePageHost);
  common::readRegisteredText(ids, "KokoWebShareCheckHost", settings.webShareCheckHost);
  common::readRegisteredText(ids, "KokoShareResultHost", settings.shareResultHost);
  if (ids) {
    base::Value hosts = ids->get("KokoShareImageUploadHosts");
    // Entries that are not text or are empty are skipped one by one, so an array of "a", 5 and ""
    // gives the single host "a".
    if (base::ArrayRef array = hosts.asArray()) {
      for (const base::Value& host : *array) {
        if (std::optional<std::string_view> text = host.asString(); text && !text->empty()) {
          settings.shareImageUploadHosts.emplace_back(*text);
        }
      }
    } else if (std::optional<std::string_view> text = hosts.asString()) {
      // Splits at commas and drops empty pieces. For "a,,b" the starts are 0, 2 and 3, giving "a",
      // an empty piece and "b"; the last search finds no comma and ends the loop. After a trailing
      // comma, start equals the size, which substr accepts and turns into an empty piece.
      size_t start = 0;
      while (start <= text->size()) {
        size_t comma = text->find(',', start);
        std::string host(
            text->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!host.empty()) settings.shareImageUploadHosts.push_back(host);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
  }
  return settings;
}

// Configured hosts replace the default service's host rather than add to it. The result is empty
// when none are configured and the upload address does not parse or has no host.
std::vector<std::string> KokoMessageSettings::uploadHosts() const {
  if (!shareImageUploadHosts.empty()) return shareImageUploadHosts;
  auto url = platform::net::URL::parse(shareImageUploadURL);
  if (!url || url->host().empty()) return {};
  return {url->host()};
}

KokoApiContext::KokoApiContext(KokoMessageServices services, KokoMessageSettings settings)
    : services_(std::move(services)), settings_(std::move(settings)) {
  // The store receives a context that is still under construction; this works because its
  // constructor only keeps the reference.
  datastore_ = std::make_unique<KokoApiDatastore>(*this);
  log_ = std::make_unique<KokoApiLog>(services_.sandbox->documentsDirectory());
  pasteboardMgr_ = std::make_unique<KokoPasteboardMgr>(services_.pasteboards);

  // The Open API SDK reaches the SDK by class name, without a link to it.
  registration_ = std::make_shared<koko_openapi::KokoApiRegistration>();
  // The callbacks hold plain pointers, so they may run only while this context lives. An owning
  // pointer to the context would form a cycle, since the context itself owns the registration.
  KokoApiDatastore* store = datastore_.get();
  registration_->registerKokoConnectAppId = [store](const std::string& appId) {
    store->appId = appId;
  };
  registration_->registerPluginWithId = [this](const std::string& kokoAppId) {
    KokoApi(*this).registerPluginWithId(kokoAppId);
  };
  registration_->registerKokoConnectOpenId = [store](const std::optional<std::string>& openId) {
    store->openId = openId;
  };
  registration_->registerAccessToken = [store](const std::optional<std::string>& token) {
    store->webviewToken = token;
  };
  registration_->registerKokoUin = [store](const std::string& uin) { store->uin = uin; };
  // The getters read the store when called, so they return the latest ids and not those present at
  // construction.
  registration_->openId = [store] { return store->openId; };
  registration_->appId = [store] { return store->appId; };
  // Installed last, once every callback is set, so that a lookup by class name cannot find a
  // half-filled table.
  services_.openApi->classes().install(koko_openapi::kKokoApiClassName, registration_);
}

KokoApiContext::~KokoApiContext() {
  auto& classes = services_.openApi->classes();
  // Removes the entry only while it is still this context's own. If another context's registration
  // now stands under the name, it stays in place.
  if (classes.find<koko_openapi::KokoApiRegistration>(koko_openapi::kKokoApiClassName) ==
      registration_) {
    classes.remove(koko_openapi::kKokoApiClassName);
  }
  // The tasks in line go before the parts they use.
  tasks_.clear();
}

KokoOpenUpload& KokoApiContext::upload() {
  // Never reset afterwards, so the returned reference holds for the rest of the context's life.
  if (!upload_) upload_ = std::make_unique<KokoOpenUpload>(*this);
  return *upload_;
}

KokoWebViewKit& KokoApiContext::webViewKit() {
  if (!webViewKit_) webViewKit_ = std::make_shared<KokoWebViewKit>(*this);
  return *webViewKit_;
}

void KokoApiContext::assertMainThread() const {
  if (!services_.mainRunLoop->isCurrentThread()) {
    throw base::Exception("NSInternalInconsistencyException",
                          "ZuzurivOpenApi must be called at main thread");
  }
}

void KokoApiContext::markAssociatedWithTask(const std::shared_ptr<KokoApiMessage>& message) {
  if (!message || isAssociatedWithTask(message)) return;
  // Expired marks are dropped only when a new one is added, which keeps the list from growing with
  // messages long gone.
  std::erase_if(associated_, [](const std::weak_ptr<KokoApiMessage>& m) { return m.expired(); });
  associated_.push_back(message);
}

bool KokoApiContext::isAssociatedWithTask(const std::shared_ptr<KokoApiMessage>& message) {
  if (!message) return false;
  return std::any_of(associated_.begin(), associated_.end(),
                     [&message](const std::weak_ptr<KokoApiMessage>& m) {
                       // Compares ownership, not addresses, and needs no lock() on the entry. A
                       // weak entry keeps its control block, so a new message placed at the
                       // address of a destroyed one is not mistaken for it.
                       return !m.owner_before(message) && !message.owner_before(m);
                     });
}

// Holds one kit at a time: a new one releases this context's hold on the former, and null leaves
// none.
void KokoApiContext::keepErrorPage(std::shared_ptr<koko_openapi::KokoWebWindow> kit) {
  errorPage_ = std::move(kit);
}

}  // namespace portico::sdk::koko_message
