#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Value.h"
#include "sdk/koko_message/KokoApiTaskLine.h"

namespace portico::platform {
class AppRouter;
class Application;
class Bundle;
class DeviceProfile;
class PasteboardServer;
class RunLoop;
class Sandbox;
struct Platform;
class WebView;
namespace net {
class URLLoader;
}
}  // namespace portico::platform

namespace portico::sdk::koko_openapi {
class KokoOpenApiKit;
struct KokoApiRegistration;
class KokoWebWindow;
}  // namespace portico::sdk::koko_openapi

namespace portico::sdk::koko_message {

class KokoApiDatastore;
class KokoApiLog;
class KokoApiMessage;
class KokoApiTask;
class KokoOpenUpload;
class KokoPasteboardMgr;
class KokoWebViewKit;

// What the Koko message SDK uses of the platform and of the Koko Open API SDK. Every member is
// set (the launcher and tests fill it).
struct KokoMessageServices {
  std::shared_ptr<platform::RunLoop> mainRunLoop;
  std::shared_ptr<platform::net::URLLoader> urlLoader;
  std::shared_ptr<platform::PasteboardServer> pasteboards;
  std::shared_ptr<platform::AppRouter> appRouter;
  std::shared_ptr<platform::Bundle> bundle;
  std::shared_ptr<platform::Sandbox> sandbox;
  std::shared_ptr<platform::DeviceProfile> deviceProfile;
  // The Open API SDK whose web window, requests, reports, configuration and reachability the
  // SDK uses, and which registers the login state with it.
  std::shared_ptr<koko_openapi::KokoOpenApiKit> openApi;

  // The services of an installed platform set over the Open API SDK `openApi`.
  static KokoMessageServices from(const platform::Platform& platform,
                                  std::shared_ptr<koko_openapi::KokoOpenApiKit> openApi);
};

// Koko's addresses, from the bundle's "PorticoRegistrations" (flat keys; a missing or non-text
// key keeps the default).
struct KokoMessageSettings {
  // "KokoAppStoreURL": Koko's page in the App Store.
  std::string appStoreURL = "http://itunes.apple.com/cn/app/id100200300";
  // "KokoErrorPageURL": the base of Koko's error pages ("/favorite/…").
  std::string errorPageURL = "http://web.koko.invalid";
  // "KokoPresenceURL": the base of the online-status service ("/getonline?…").
  std::string presenceURL = "http://webpresence.koko.invalid";
  // "KokoPreviewUploadURL": the base of the preview-image upload CGI.
  std::string previewUploadURL = "http://connect.koko.invalid";
  // "KokoShareImageUploadURL": the share-image upload service (the whole address).
  std::string shareImageUploadURL =
      "http://upload.koko.invalid/cgi-bin/kconn_share/upload_share_image";
  // "KokoShareImageUploadHosts": hosts a share page may name as its upload address (an array of
  // texts or one comma-separated text); the default service's host when absent.
  std::vector<std::string> shareImageUploadHosts;
  // "KokoWebSharePageHost", "KokoWebShareCheckHost": the hosts (optionally with a port) of the
  // web share pages and of the external share checks; "KokoShareResultHost": the host of the
  // share-result URL.
  std::string webSharePageHost = "openmobile.koko.invalid";
  std::string webShareCheckHost = "share.koko.invalid";
  std::string shareResultHost = "kokoshare.koko.invalid";

  static KokoMessageSettings fromRegistrations(const base::DictionaryRef& registrations);
  // The upload hosts (the configured ones, else the default service's host).
  std::vector<std::string> uploadHosts() const;
};

// Everything the Koko message SDK keeps process-wide — the data store, the log, the pasteboard
// registry, the running-task slot, the uploader, the web-share kit — in one object the
// application makes once and tests make per fixture. It registers the SDK with the Open API SDK
// (its "KokoApi" class) for its life. Main thread only; made with std::make_shared.
class KokoApiContext : public std::enable_shared_from_this<KokoApiContext> {
 public:
  KokoApiContext(KokoMessageServices services, KokoMessageSettings settings);
  ~KokoApiContext();
  KokoApiContext(const KokoApiContext&) = delete;
  KokoApiContext& operator=(const KokoApiContext&) = delete;

  const KokoMessageServices& services() const { return services_; }
  const KokoMessageSettings& settings() const { return settings_; }
  koko_openapi::KokoOpenApiKit& openApi() const { return *services_.openApi; }

  KokoApiDatastore& datastore() { return *datastore_; }
  KokoApiLog& log() { return *log_; }
  KokoPasteboardMgr& pasteboardMgr() { return *pasteboardMgr_; }
  KokoOpenUpload& upload();
  KokoWebViewKit& webViewKit();

  // Raises base::Exception "ZuzurivOpenApi must be called at main thread" off the main thread.
  void assertMainThread() const;

  // The SDK's tasks: one running, the others waiting first in first out.
  KokoApiTaskLine& tasks() { return tasks_; }

  // Marks a message as sent again by a preview task (only presence is ever tested; the mark
  // lasts as long as the message).
  void markAssociatedWithTask(const std::shared_ptr<KokoApiMessage>& message);
  bool isAssociatedWithTask(const std::shared_ptr<KokoApiMessage>& message);

  // Keeps the error page's window kit while its page is shown.
  void keepErrorPage(std::shared_ptr<koko_openapi::KokoWebWindow> kit);

 private:
  KokoMessageServices services_;
  KokoMessageSettings settings_;
  std::unique_ptr<KokoApiDatastore> datastore_;
  std::unique_ptr<KokoApiLog> log_;
  std::unique_ptr<KokoPasteboardMgr> pasteboardMgr_;
  std::unique_ptr<KokoOpenUpload> upload_;
  std::shared_ptr<KokoWebViewKit> webViewKit_;
  std::shared_ptr<koko_openapi::KokoApiRegistration> registration_;
  std::shared_ptr<koko_openapi::KokoWebWindow> errorPage_;
  KokoApiTaskLine tasks_;
  std::vector<std::weak_ptr<KokoApiMessage>> associated_;
};

}  // namespace portico::sdk::koko_message
