// The Koko Open API SDK's token store on the real engine: the encrypted token is written into
// the web domain's storage, where another page of that domain reads it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/Platform.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/webview/WebView.h"
#include "platform/webview/webkitgtk/WebKitGtkWebView.h"
#include "sdk/koko_openapi/KokoOpenApiContext.h"
#include "sdk/koko_openapi/ui/ZZWebViewLoadJs.h"
#include "tests/e2e/E2EFixture.h"
#include "tests/support/LoopbackHttpServer.h"

namespace portico::sdk::koko_openapi {
namespace {

// Drives a token through the SDK's web view into the localStorage of a loopback web domain, then
// reads it back from a second web view on that domain. The served page holds no script, so a value
// found there can only come from the SDK's store.
class ZZWebViewLoadJsE2ETest : public testing::E2EFixture {};

TEST_F(ZZWebViewLoadJsE2ETest, TheTokenStoreWritesIntoTheWebDomainsStorage) {
  auto window = std::make_shared<platform::Window>(platform::Rect{{0, 0}, {320, 568}});
  window->setRootViewController(std::make_shared<platform::ViewController>());
  window->makeKeyAndVisible(platform().application);
  testing::LoopbackHttpServer web;
  web.setHandler([](const testing::RecordedRequest&) {
    return testing::ScriptedResponse::ok("<html><body>koko</body></html>", "text/html");
  });
  KokoOpenApiServices services;
  services.mainRunLoop = platform().mainRunLoop;
  services.application = platform().application;
  services.webViewFactory = []() -> std::shared_ptr<platform::WebView> {
    return platform::WebKitGtkWebView::createUnprivileged();
  };
  services.bundle = platform().bundle;
  services.deviceProfile = platform().deviceProfile;
  services.sandbox = platform().sandbox;
  KokoOpenApiSettings settings;
  // The port belongs in the domain because localStorage is kept per origin (scheme, host and
  // port); the reader below must load the same origin.
  settings.webDomain = "127.0.0.1:" + std::to_string(web.port());
  KokoOpenApiContext context(services, settings);
  // Each special character could break generated script: the quote ends a string literal, the
  // backslash starts an escape, and the tag closes an inline script.
  const std::string token = "a'b\\c</script>";
  context.webViewLoadJs().loadJS("222222", "OPEN", token);
  // Without this check the wait below would pass at once if no web view had ever been made.
  ASSERT_TRUE(context.webViewLoadJs().webView());
  spinUntil([&] { return context.webViewLoadJs().webView() == nullptr; }, "the store");

  // Another page of the domain reads what was stored.
  auto reader = platform::WebKitGtkWebView::createUnprivileged();
  reader->loadRequest(platform::net::URLRequest(*platform::net::URL::parse(web.url("/read"))));
  evaluateUntil(*reader, "String(localStorage['OPEN_222222'])", "a'b%5Cc%3C%2Fscript%3E");
  // Four backslashes here reach JavaScript as two, which its string literal reads as the token's
  // single one.
  evaluateUntil(*reader,
                "String(localStorage['OPEN_222222'] === encodeURIComponent("
                "\"a'b\\\\c</script>\"))",
                "true");
}

}  // namespace
}  // namespace portico::sdk::koko_openapi
