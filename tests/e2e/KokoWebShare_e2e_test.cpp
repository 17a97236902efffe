// The Koko message SDK's in-app web share on the real engine: Koko's share page (a loopback
// page) asks for the image upload through "openjsbridge:" loads, gets uploadImageCallback, reports
// the result, and the share-result URL reaches the application's delegate as Koko's answer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/media/Image.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/runloop/Clock.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "sdk/koko_message/KokoApi.h"
#include "sdk/koko_message/KokoApiContext.h"
#include "sdk/koko_message/KokoApiInterface.h"
#include "sdk/koko_message/KokoWebViewKit.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/config/ConfigManager.h"
#include "sdk/koko_openapi/ui/ZZWebViewKit.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

namespace portico::sdk::koko_message {
namespace {

class KokoWebShareE2ETest : public testing::E2EFixture {};

// The page drives the exchange by navigation alone. Its load handler requests the upload with
// openid abc and context ctx, and when uploadImageCallback is called it first stores the result as
// JSON text in window.uploaded, then navigates to the result URL with ret=0. The test later looks
// for all three values.
constexpr const char* kSharePage = R"(<html><body>share<script>
function uploadImageCallback(result) {
  window.uploaded = JSON.stringify(result);
  location.href = 'openjsbridge://updateShareResult?ret=0';
}
window.onload = function() {
  location.href = 'openjsbridge://uploadImage?openid=abc&access_token=tok&context=ctx';
};
</script></body></html>)";

TEST_F(KokoWebShareE2ETest, TheSharePageUploadsAndItsResultComesBack) {
  auto window = std::make_shared<platform::Window>(platform::Rect{{0, 0}, {320, 568}});
  window->setRootViewController(std::make_shared<platform::ViewController>());
  window->makeKeyAndVisible(platform().application);
  testing::LoopbackHttpServer web;
  std::string uploaded;
  // Only /upload is recorded and answered with JSON. Every other path gets the share page, so the
  // test need not know which path or query the SDK builds for it.
  web.setHandler([&uploaded](const testing::RecordedRequest& request) {
    if (request.path() == "/upload") {
      uploaded = request.body;
      return testing::ScriptedResponse::ok(R"({"retcode":0})", "application/json");
    }
    return testing::ScriptedResponse::ok(kSharePage, "text/html");
  });
  testing::TempDir pasteboardFolder;
  auto pasteboards = *platform::PasteboardServer::create(pasteboardFolder.path());
  auto router = std::make_shared<platform::AppRouter>(platform().mainRunLoop, "com.portico.demo");
  // The same scheme appears again in the bundle's CFBundleURLTypes below, and its digits are the
  // app id registered later; change the three together.
  router->setOwnURLSchemes({"zuzuriv222222"});
  auto loader = platform::net::CurlURLLoader::create();

  koko_openapi::KokoOpenApiServices open;
  open.mainRunLoop = platform().mainRunLoop;
  open.urlLoader = loader;
  open.clock = platform::Clock::system();
  open.application = platform().application;
  // Supplies the real WebKitGTK view, so the page's script and its openjsbridge: navigations run
  // in an actual engine.
  open.webViewFactory = []() -> std::shared_ptr<platform::WebView> {
    return platform::WebKitGtkWebView::createUnprivileged();
  };
  open.bundle = platform().bundle;
  open.deviceProfile = platform().deviceProfile;
  open.sandbox = platform().sandbox;
  open.pasteboards = pasteboards;
  open.appRouter = router;
  open.reachability = platform().reachability;
  open.notificationCenter = platform().notificationCenter;
  auto openApi =
      std::make_shared<koko_openapi::KokoOpenApiContext>(open, koko_openapi::KokoOpenApiSettings{});
  openApi->configManager().updateServerSDKWebKokoShare(1);

  auto scheme = base::Dictionary::make(
      {{"CFBundleURLSchemes", base::Value(base::Array::make({base::Value("zuzuriv222222")}))}});
  KokoMessageServices services;
  services.mainRunLoop = platform().mainRunLoop;
  services.urlLoader = loader;
  services.pasteboards = pasteboards;
  services.appRouter = router;
  // Keeps the real bundle's path but replaces its info dictionary, so that the identifier matches
  // the one given to the router and the URL scheme is declared.
  services.bundle = std::make_shared<platform::Bundle>(
      platform().bundle->bundlePath(),
      base::Dictionary::make(
          {{"CFBundleIdentifier", "com.portico.demo"},
           {"CFBundleURLTypes", base::Value(base::Array::make({base::Value(scheme)}))}}));
  services.sandbox = platform().sandbox;
  services.deviceProfile = platform().deviceProfile;
  // The aliasing constructor makes a pointer to the kit that shares ownership of the whole openApi
  // context, so the kit cannot outlive the object it belongs to.
  services.openApi = std::shared_ptr<koko_openapi::KokoOpenApiKit>(openApi, &openApi->kit());
  KokoMessageSettings settings;
  // The test server stands in for Koko's share page host.
  settings.webSharePageHost = "127.0.0.1:" + std::to_string(web.port());
  // A full URL, unlike the host and port above; its path must stay the one the handler singles
  // out.
  settings.shareImageUploadURL = web.url("/upload");
  auto context = std::make_shared<KokoApiContext>(services, settings);
  KokoApiInterface facade(context);
  KokoApi(*context).registerKokoConnectAppId(std::string("222222"));
  KokoApi(*context).registerPluginWithId("Koko0003640E");

  std::vector<std::string> answers;
  KokoApiInterfaceDelegate delegate;
  // A response without a result is kept as "-", so it cannot pass for the expected "0".
  delegate.onResp = [&answers](const KokoBaseResp& response) {
    answers.push_back(response.result.value_or("-"));
  };
  router->setIncomingURLHandler(
      [&](const std::string& url, const std::string&) { facade.handleOpenURL(url, delegate); });

  // 4 x 4 pixels of 4 bytes each need exactly 64 bytes, here all 90.
  auto image = platform::Image::fromRGBA(4, 4, base::Bytes(64, 90));
  auto news = KokoApiNewsObject::objectWithURL(platform::net::URL::parse("http://n.example/"),
                                               "Title", "Body", *image->JPEGRepresentation(1.0));
  // Zero here only means the request was accepted; the outcome of the share arrives later through
  // the delegate.
  ASSERT_EQ(facade.sendReq(SendMessageToKokoReq::reqWithContent(news)), 0);
  auto kit =
      std::dynamic_pointer_cast<koko_openapi::ZZWebViewKit>(context->webViewKit().webViewKit());
  ASSERT_TRUE(kit);
  ASSERT_TRUE(kit->webViewController());
  // The page load, the upload and the callback all happen asynchronously, so the loop has to turn
  // before anything can be checked.
  spinUntil([&] { return !uploaded.empty(); }, "the upload");
  EXPECT_NE(uploaded.find("filename=\"abc_"), std::string::npos);
  // String() gives "undefined" until the callback has run, so polling goes on until the stored
  // JSON matches: the server's body under data, and the page's own context handed back.
  evaluateUntil(*kit->webViewController()->webview(), "String(window.uploaded)",
                R"({"data":{"retcode":0},"context":"ctx"})");
  // Waits for the page's ret=0 navigation to be taken in before closing, so the close meets a
  // share that is already complete.
  spinUntil([&] { return context->webViewKit().isComplete; }, "the share result");
  kit->onClickClose();
  spinUntil([&] { return !answers.empty(); }, "Koko's answer");
  // The "0" is the page's ret value, carried through to the delegate; comparing the whole list
  // also rejects a second answer received by then.
  EXPECT_EQ(answers, std::vector<std::string>{"0"});
  facade.handleOpenURL("", delegate);
}

}  // namespace
}  // namespace portico::sdk::koko_message
