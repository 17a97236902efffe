/*
 * Collects the platform services and server settings of the Koko Open API SDK and wires its parts
 * together from them. Two static factories each fill a plain value, and the constructor moves both
 * into const members and builds the later parts from those. Parts receive references, shared
 * pointers or small structs instead of the context, so each can be given only what was built
 * before it. The class registry and the record of unconfigured servers are shared this way by
 * several parts, and the context owns them.
 */
#include "sdk/koko_openapi/KokoOpenApiContext.h"

#include "platform/Platform.h"
#include "platform/runloop/Clock.h"
#include "sdk/common/Registrations.h"
#include "sdk/koko_openapi/KokoOpenApiKitProvider.h"
#include "sdk/koko_openapi/config/ConfigManager.h"
#include "sdk/koko_openapi/config/ZZAppidConvert.h"
#include "sdk/koko_openapi/config/ZZDataReport.h"
#include "sdk/koko_openapi/messaging/OpenApi.h"
#include "sdk/koko_openapi/messaging/ZuzurivApiInterface.h"
#include "sdk/koko_openapi/net/ZZOSDKReachability.h"
#include "sdk/koko_openapi/net/ZuzurivRequest.h"
#include "sdk/koko_openapi/ui/ZZWebViewLoadJs.h"

namespace portico::sdk::koko_openapi {

// Copies each handle out of `platform`, so the result shares ownership of the services and keeps
// no reference to the struct itself.
KokoOpenApiServices KokoOpenApiServices::from(const platform::Platform& platform) {
  KokoOpenApiServices services;
  services.mainRunLoop = platform.mainRunLoop;
  services.urlLoader = platform.urlLoader;
  // The one member not taken from `platform`. A caller that needs another clock has to replace it
  // in the returned value before making the context, whose copy is const.
  services.clock = platform::Clock::system();
  services.deviceProfile = platform.deviceProfile;
  services.bundle = platform.bundle;
  services.sandbox = platform.sandbox;
  services.pasteboards = platform.pasteboards;
  services.appRouter = platform.appRouter;
  services.reachability = platform.reachability;
  services.notificationCenter = platform.notificationCenter;
  services.webViewFactory = platform.sdkWebViewFactory;
  services.application = platform.application;
  return services;
}

KokoOpenApiSettings KokoOpenApiSettings::fromRegistrations(
    const base::DictionaryRef& registrations) {
  KokoOpenApiSettings s;
  // Writes straight into the field it is given. The compiler can't check that key and field belong
  // together, so a swapped pair would still build and put one server's address in another's place.
  auto read = [&](const char* key, std::string& into) {
    common::readRegisteredText(registrations, key, into);
  };
  read("KokoConnectURL", s.connectURL);
  read("KokoShareURL", s.shareURL);
  read("KokoStatsURL", s.statsURL);
  read("KokoTagReportURL", s.tagReportURL);
  read("KokoSpeedReportURL", s.speedReportURL);
  read("KokoReportDomain", s.reportDomain);
  read("KokoOpenApiURL", s.openApiURL);
  read("KokoOpenApiSkeyURL", s.openApiSkeyURL);
  // One key can feed several parts: the text read here later reaches both `ui_` and `loginView_`
  // in the context's constructor.
  read("KokoWebURL", s.webURL);
  read("KokoWebDomain", s.webDomain);
  read("KokoWebPageURL", s.webPageURL);
  read("KokoAuthCallbackHost", s.authCallbackHost);
  read("KokoLocalTokenPrefix", s.localTokenPrefix);
  read("KokoLocalTokenSuffix", s.localTokenSuffix);
  return s;
}

// Members are initialized in the order the header declares them, whatever the order of this list.
// `callSeq_`, `unconfigured_` and `detached_` are not listed but are declared before `classes_`,
// so they exist when later parts take references to them. Declaring `dataReport_` above `config_`,
// for example, would dereference a pointer not yet set. The initializers read `services_` and
// `settings_`, because the parameters have already been moved from. `services.sandbox` must not be
// null, since it is dereferenced here. `kit_` refers to five earlier members, so it comes last and
// is destroyed first.
KokoOpenApiContext::KokoOpenApiContext(KokoOpenApiServices services, KokoOpenApiSettings settings)
    : services_(std::move(services)),
      settings_(std::move(settings)),
      classes_(std::make_unique<KokoClassRegistry>()),
      tally_(std::make_unique<ZZTallyLink>(*classes_)),
      apiCalls_{callSeq_, services_.deviceProfile, services_.urlLoader},
      config_(std::make_unique<ConfigManager>(apiCalls_, services_.clock, *services_.sandbox,
                                              settings_, unconfigured_, *tally_)),
      dataReport_(std::make_unique<ZZDataReport>(settings_, services_.urlLoader, services_.bundle,
                                                 services_.deviceProfile, *classes_, *tally_,
                                                 *config_, unconfigured_, detached_)),
      appidConvert_(std::make_unique<ZZAppidConvert>(services_.bundle)),
      apiInterface_(std::make_unique<ZuzurivApiInterface>(services_.bundle, services_.pasteboards,
                                                          services_.appRouter)),
      openApi_(std::make_unique<OpenApi>(services_.appRouter, services_.pasteboards,
                                         services_.bundle, services_.deviceProfile, services_.clock,
                                         *apiInterface_)),
      reachability_{services_.reachability, services_.mainRunLoop, services_.notificationCenter},
      networkStatus_(std::make_unique<ZZOSDKInternetStatus>(reachability_)),
      webViewLoadJs_(std::make_unique<ZZWebViewLoadJs>(
          settings_.webDomain, services_.webViewFactory, services_.application, unconfigured_)),
      webViewKit_{services_.mainRunLoop, services_.application,   services_.webViewFactory,
                  services_.bundle,      services_.deviceProfile, settings_.webPageURL},
      ui_{webViewKit_, services_.clock, services_.notificationCenter, reachability_,
          settings_.webURL},
      loginView_{webViewKit_,          services_.appRouter, services_.clock,
                 settings_.openApiURL, settings_.webURL,    settings_.authCallbackHost},
      kit_(std::make_unique<KokoOpenApiKitProvider>(*classes_, *config_, *dataReport_,
                                                    *networkStatus_, webViewKit_)) {}

// The parts go in the reverse of their construction; calls still running hold references to them.
KokoOpenApiContext::~KokoOpenApiContext() = default;

}  // namespace portico::sdk::koko_openapi
