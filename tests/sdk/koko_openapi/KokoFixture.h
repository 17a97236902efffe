#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Log.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/net/Reachability.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/notification/NotificationCenter.h"
#include "platform/runloop/fake/FakeClock.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/webview/fake/FakeWebView.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "tests/support/Assertions.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"

namespace portico::sdk::koko_openapi {

// 2026-03-10 12:00:00 UTC.
inline constexpr int64_t kKokoNoon = 1773144000;

// The Koko Open API SDK on fakes: a virtual wall clock, scripted reachability, a temporary home,
// bundle and pasteboard folder, an application router with no peers, the real URL loader, and
// one loopback server that every configured server address points at (it answers "{}" unless a
// test routes otherwise).
class KokoFixture : public testing::PlatformFixture {
 protected:
  KokoFixture() {
    // The loopback server answers in real time; on a loaded machine it can take longer than the
    // loop's default wait before the virtual clock jumps to a request's time-out.
    loop().setIdleRealWait(std::chrono::seconds(1));
    clock_ = std::make_shared<platform::FakeClock>();
    clock_->setUnixSeconds(kKokoNoon);
    reachability_ = std::make_shared<platform::net::FakeReachabilityProvider>();
    device_ = std::make_shared<platform::DeviceProfile>("com.portico.demo");
    pasteboards_ = *platform::PasteboardServer::create(pasteboardFolder_.path());
    router_ = std::make_shared<platform::AppRouter>(platform().mainRunLoop, "com.portico.demo");
    base::log("");
    setInfo(base::Dictionary::make({{"CFBundleIdentifier", "com.portico.demo"},
                                    {"CFBundleVersion", "101"},
                                    {"CFBundleName", "Portico"}}));
    server_.setHandler([](const testing::RecordedRequest&) {
      return testing::ScriptedResponse::ok("{}", "application/json");
    });
  }
  ~KokoFixture() override { context_.reset(); }

  void setInfo(base::DictionaryRef info) {
    bundle_ = std::make_shared<platform::Bundle>(bundleFolder_.path(), std::move(info));
  }
  // Writes a resource file of the bundle.
  void writeResource(const std::string& name, const base::Value& plist) {
    ASSERT_OK(platform::PropertyList::writeFile(bundleFolder_.path() / name, plist,
                                                platform::PropertyListFormat::XML));
  }

  KokoOpenApiServices services() {
    KokoOpenApiServices s;
    s.mainRunLoop = platform().mainRunLoop;
    if (!loader_) loader_ = platform::net::CurlURLLoader::create();
    s.urlLoader = loader_;
    s.clock = clock_;
    s.deviceProfile = device_;
    s.bundle = bundle_;
    s.sandbox = std::make_shared<platform::Sandbox>(home());
    s.pasteboards = pasteboards_;
    s.appRouter = router_;
    s.reachability = reachability_;
    s.notificationCenter = platform().notificationCenter;
    s.application = platform().application;
    s.webViewFactory = [this] {
      webViews_.push_back(std::make_shared<platform::FakeWebView>());
      return webViews_.back();
    };
    return s;
  }
  KokoOpenApiSettings settingsForServer() {
    const std::string base = server_.url("");
    KokoOpenApiSettings s;
    s.connectURL = s.shareURL = s.statsURL = s.tagReportURL = s.speedReportURL = base;
    s.reportDomain = "koko.report";
    s.openApiURL = s.openApiSkeyURL = base;
    s.webURL = "http://web.koko.invalid/";
    s.webDomain = "web.koko.invalid";
    return s;
  }
  // The SDK's context (made on first use; a fresh one after reset()).
  KokoOpenApiContext& context() {
    if (!context_) {
      context_ = std::make_unique<KokoOpenApiContext>(services(), settingsForServer());
    }
    return *context_;
  }

  // Runs the loop until the server has seen `count` requests; their copies.
  std::vector<testing::RecordedRequest> waitForRequests(size_t count) {
    spinUntil([&] { return server_.requestCount() >= count; }, std::chrono::seconds(30),
              "requests");
    return server_.requests();
  }
  // Runs the loop until `done` holds.
  void waitFor(const std::function<bool()>& done, const char* what = "condition") {
    spinUntil(done, std::chrono::seconds(120), what);
  }
  // Lets every pending loop task run.
  void settle() { loop().runUntilIdle(); }

  void captureLog() { log_.start(); }
  bool logged(std::string_view text) { return log_.contains(text); }
  std::vector<std::string> logLines() const { return log_.lines(); }

  testing::TempDir bundleFolder_;
  testing::TempDir pasteboardFolder_;
  std::shared_ptr<platform::FakeClock> clock_;
  std::shared_ptr<platform::net::FakeReachabilityProvider> reachability_;
  std::shared_ptr<platform::DeviceProfile> device_;
  std::shared_ptr<platform::PasteboardServer> pasteboards_;
  std::shared_ptr<platform::AppRouter> router_;
  std::shared_ptr<platform::Bundle> bundle_;
  std::shared_ptr<platform::net::URLLoader> loader_;
  testing::LoopbackHttpServer server_;
  std::unique_ptr<KokoOpenApiContext> context_;
  testing::LogCapture log_;
  // Every web view the SDK made, in order.
  std::vector<std::shared_ptr<platform::FakeWebView>> webViews_;
};

}  // namespace portico::sdk::koko_openapi
