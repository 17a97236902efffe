#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/DeviceProfile.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/runloop/fake/FakeClock.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "sdk/koko_message/KokoApi.h"
#include "sdk/koko_message/KokoApiContext.h"
#include "sdk/koko_message/KokoApiDatastore.h"
#include "sdk/koko_message/KokoApiInterface.h"
#include "sdk/koko_message/KokoApiTask.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/config/ZZDataReport.h"
#include "tests/sdk/koko_message/ParsedURL.h"
#include "tests/support/FakeKokoApp.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"

namespace portico::sdk::koko_message {

inline constexpr const char* kAppId = "222222";
inline constexpr const char* kKokoAppId = "Koko0003640E";
inline constexpr const char* kOwnScheme = "zuzuriv222222";

// The Koko message SDK over the Open API SDK, on fakes: a temporary home, bundle and pasteboard
// folder, an application router whose own schemes are the application's, the real URL loader, and
// one loopback server ("the statistics server") that the Open API SDK's report addresses point at.
// Koko itself is a FakeKokoApp the test installs. URLs opened in the application go to the
// facade's handleOpenURL with `delegate_`.
class KokoMessageFixture : public testing::PlatformFixture {
 protected:
  KokoMessageFixture() {
    loop().setIdleRealWait(std::chrono::seconds(1));
    // A preview fetched from the loopback server is awaited beyond every wait of these tests: the
    // server shares a loaded machine with many other programs and may answer late. A test of the
    // time-out itself sets the SDK's own back.
    KokoApiPreviewTask::setTimeout(kPreviewWait);
    pasteboards_ = *platform::PasteboardServer::create(pasteboardFolder_.path());
    router_ = std::make_shared<platform::AppRouter>(platform().mainRunLoop, "com.portico.demo");
    router_->setOwnURLSchemes({kOwnScheme, kKokoAppId});
    router_->setIncomingURLHandler([this](const std::string& url, const std::string&) {
      incoming_.push_back(url);
      handled_.push_back(facade_->handleOpenURL(url, delegate_));
    });
    stats_.setHandler([](const testing::RecordedRequest&) {
      return testing::ScriptedResponse::ok("{}", "application/json");
    });
    setInfo(defaultInfo());
    delegate_.onReq = [this](const KokoBaseReq& request) { requests_.push_back(request.type); };
    delegate_.onResp = [this](const KokoBaseResp& response) {
      responses_.push_back(response.result.value_or("-") + "|" +
                           response.errorDescription.value_or("-") + "|" +
                           response.extendInfo.value_or("-"));
    };
  }
  ~KokoMessageFixture() override {
    facade_.reset();
    context_.reset();
    openApi_.reset();
    KokoApiPreviewTask::setTimeout(std::nullopt);
  }

  static constexpr double kPreviewWait = 600;

  static base::DictionaryRef defaultInfo() {
    auto scheme = base::Dictionary::make(
        {{"CFBundleURLSchemes", base::Value(base::Array::make({base::Value(kOwnScheme)}))}});
    return base::Dictionary::make(
        {{"CFBundleIdentifier", "com.portico.demo"},
         {"CFBundleVersion", "101"},
         {"CFBundleDisplayName", "Portico"},
         {"CFBundleURLTypes", base::Value(base::Array::make({base::Value(scheme)}))}});
  }
  void setInfo(base::DictionaryRef info) {
    bundle_ = std::make_shared<platform::Bundle>(bundleFolder_.path(), std::move(info));
  }
  void writeBundleFile(const std::string& name, const std::string& bytes) {
    std::ofstream(bundleFolder_.path() / name, std::ios::binary) << bytes;
  }

  koko_openapi::KokoOpenApiContext& openApi() {
    if (!openApi_) {
      koko_openapi::KokoOpenApiServices s;
      s.mainRunLoop = platform().mainRunLoop;
      s.urlLoader = loader();
      s.clock = std::make_shared<platform::FakeClock>();
      s.deviceProfile = device_;
      s.bundle = bundle_;
      s.sandbox = std::make_shared<platform::Sandbox>(home());
      s.pasteboards = pasteboards_;
      s.appRouter = router_;
      s.reachability = std::make_shared<platform::net::FakeReachabilityProvider>();
      s.notificationCenter = platform().notificationCenter;
      s.webViewFactory = platform().webViewFactory;
      s.application = platform().application;
      koko_openapi::KokoOpenApiSettings settings;
      settings.statsURL = settings.speedReportURL = stats_.url("");
      settings.reportDomain = "koko.report";
      openApi_ = std::make_shared<koko_openapi::KokoOpenApiContext>(s, settings);
    }
    return *openApi_;
  }

  std::shared_ptr<platform::net::URLLoader> loader() {
    if (!loader_) loader_ = platform::net::CurlURLLoader::create();
    return loader_;
  }

  KokoMessageSettings settings() {
    KokoMessageSettings s;
    s.presenceURL = web_.url("");
    if (!s.presenceURL.empty() && s.presenceURL.back() == '/') s.presenceURL.pop_back();
    s.previewUploadURL = s.presenceURL;
    s.shareImageUploadURL = s.presenceURL + "/cgi-bin/kconn_share/upload_share_image";
    s.webSharePageHost = "127.0.0.1";
    return s;
  }

  // The SDK (made on first use).
  KokoApiContext& context() {
    if (!context_) {
      openApi();
      KokoMessageServices s;
      s.mainRunLoop = platform().mainRunLoop;
      s.urlLoader = loader();
      s.pasteboards = pasteboards_;
      s.appRouter = router_;
      s.bundle = bundle_;
      s.sandbox = std::make_shared<platform::Sandbox>(home());
      s.deviceProfile = device_;
      s.openApi = std::shared_ptr<koko_openapi::KokoOpenApiKit>(openApi_, &openApi_->kit());
      context_ = std::make_shared<KokoApiContext>(s, settings_ ? *settings_ : settings());
      facade_ = std::make_shared<KokoApiInterface>(context_);
    }
    return *context_;
  }
  KokoApiInterface& facade() {
    context();
    return *facade_;
  }
  KokoApiDatastore& store() { return context().datastore(); }

  // Registers the application as the Open API SDK does at launch.
  void registerApp() {
    KokoApi api(context());
    api.registerKokoConnectAppId(std::string(kAppId));
    api.registerPluginWithId(kKokoAppId);
    api.registerKokoConnectOpenId(std::string("OPENID1"));
    api.registerKokoUin(std::string("10001"));
  }

  void installKoko(std::vector<std::string> schemes = testing::FakeKokoApp::allSchemes()) {
    koko_.reset();
    koko_ = std::make_unique<testing::FakeKokoApp>(router_, pasteboards_, std::move(schemes));
  }

  // The statistics requests seen so far, as "path?query" targets.
  std::vector<std::string> statsTargets() {
    std::vector<std::string> targets;
    for (const auto& r : stats_.requests()) targets.push_back(r.target);
    return targets;
  }
  // Waits for the statistics server to have seen `count` requests.
  std::vector<std::string> waitForStats(size_t count) {
    spinUntil([&] { return stats_.requestCount() >= count; }, std::chrono::seconds(60), "stats");
    return statsTargets();
  }

  // The statistics and check reports sent since the last call, once as many as `expected` have
  // arrived and each of its texts is held by one of them; then a marker report is sent and waited
  // for, so that a report sent before it (one not expected) has most likely arrived too.
  std::vector<std::string> reportsSinceLastCall(const std::vector<std::string>& expected = {}) {
    auto fresh = [this] {
      std::vector<std::string> all = statsTargets();
      std::vector<std::string> out;
      for (size_t i = seenReports_; i < all.size(); ++i) {
        if (all[i].find("report_type=99") == std::string::npos) out.push_back(all[i]);
      }
      return out;
    };
    auto holds = [](const std::vector<std::string>& targets, const std::string& text) {
      for (const auto& target : targets) {
        if (target.find(text) != std::string::npos) return true;
      }
      return false;
    };
    spinUntil(
        [&] {
          auto now = fresh();
          if (now.size() < expected.size()) return false;
          for (const auto& text : expected) {
            if (!holds(now, text)) return false;
          }
          return true;
        },
        std::chrono::seconds(60), "expected reports");
    ZZDataReportMarker();
    const std::string marker = "report_type=" + std::to_string(9900 + markers_);
    spinUntil([&] { return holds(statsTargets(), marker); }, std::chrono::seconds(60),
              "marker report");
    std::vector<std::string> out = fresh();
    seenReports_ = stats_.requestCount();
    return out;
  }
  void ZZDataReportMarker() {
    ++markers_;
    openApi().dataReport().cgiStatisticReport(0, 9900 + markers_);
  }
  std::string logText() {
    std::ifstream in(home() / "Documents" / "KokoApi.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  size_t seenReports_ = 0;
  int markers_ = 0;
  testing::TempDir bundleFolder_, pasteboardFolder_;
  std::shared_ptr<platform::PasteboardServer> pasteboards_;
  std::shared_ptr<platform::AppRouter> router_;
  std::shared_ptr<platform::Bundle> bundle_;
  std::shared_ptr<platform::DeviceProfile> device_ =
      std::make_shared<platform::DeviceProfile>("com.portico.demo");
  std::shared_ptr<platform::net::URLLoader> loader_;
  testing::LoopbackHttpServer stats_;
  testing::LoopbackHttpServer web_;
  std::optional<KokoMessageSettings> settings_;
  std::shared_ptr<koko_openapi::KokoOpenApiContext> openApi_;
  std::shared_ptr<KokoApiContext> context_;
  std::shared_ptr<KokoApiInterface> facade_;
  std::unique_ptr<testing::FakeKokoApp> koko_;
  KokoApiInterfaceDelegate delegate_;
  std::vector<std::string> incoming_;
  std::vector<bool> handled_;
  std::vector<int32_t> requests_;
  std::vector<std::string> responses_;
};

}  // namespace portico::sdk::koko_message
