#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Log.h"
#include "base/Value.h"
#include "container/Services.h"
#include "platform/Platform.h"
#include "platform/ipc/AppRouter.h"
#include "platform/ipc/fake/FakeURLOpener.h"
#include "platform/net/URLLoader.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/PropertyList.h"
#include "platform/storage/Sandbox.h"
#include "platform/ui/Application.h"
#include "platform/webview/fake/FakeWebView.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"

namespace portico::container::testing {

// The JSON text of one queued call.
inline std::string call(const std::string& service, const std::string& action,
                        const std::string& arguments = "[]", const std::string& options = "{}") {
  return R"({"className":")" + service + R"(","methodName":")" + action + R"(","arguments":)" +
         arguments + R"(,"options":)" + options + "}";
}

// The page's queue text: a JSON array of JSON texts.
inline std::string queueOf(const std::vector<std::string>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ",";
    out += "\"";
    for (char c : records[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += "\"";
  }
  return out + "]";
}

// The services of a container whose only SDK is `push`.
inline Services servicesWithPush(std::shared_ptr<sdk::push::PushFacade> push) {
  Services services;
  services.push = std::move(push);
  return services;
}

// Adds to the test platform what the container needs: a fixture bundle in a temporary folder
// (with a www folder), a sandbox, an application object, an application router with one peer
// application and a desktop opener, and a web-view factory that hands out fake web views.
// Captures every log line.
class ContainerFixture : public portico::testing::PlatformFixture {
 protected:
  ContainerFixture() { setUpBundleAndLog(); }
  // Over a real loop instead of the fake one (pages that use devices running in real time).
  explicit ContainerFixture(std::shared_ptr<platform::RunLoop> mainRunLoop)
      : PlatformFixture(std::move(mainRunLoop)) {
    setUpBundleAndLog();
  }

  ~ContainerFixture() override { base::setLogSink({}); }

  void setUpBundleAndLog() {
    std::filesystem::create_directories(bundleDir() / "www");
    writeText("Info.plist", kInfoPlist);
    base::setLogSink([this](std::string_view line) { logLines.emplace_back(line); });
  }

  // Adds the services, over the bundle as it is now on disk (call after writing files).
  void installPlatform() {
    platform::Platform* services = &platform();
    auto bundle = platform::Bundle::create(bundleDir());
    ASSERT_TRUE(bundle.ok());
    services->bundle = bundle.value();
    services->sandbox = std::make_shared<platform::Sandbox>(home());
    services->application = std::make_shared<platform::Application>();
    if (urlLoader) services->urlLoader = urlLoader;
    // An application router with one peer application ("peer:" URLs) and a desktop opener that
    // records web addresses.
    services->appRouter =
        std::make_shared<platform::AppRouter>(services->mainRunLoop, "com.portico.test");
    auto opener = std::make_unique<platform::FakeURLOpener>();
    desktop = opener.get();
    services->appRouter->setExternalOpener(std::move(opener));
    services->appRouter->installApp(platform::InstalledApp{
        "com.peer.app", {"peer"}, [this](const std::string& url, const std::string&) {
          peerOpened.push_back(url);
        }});
    services->webViewFactory = [this]() -> std::shared_ptr<platform::WebView> {
      auto view = std::make_shared<platform::FakeWebView>();
      webViews.push_back(view);
      return view;
    };
    application = services->application;
  }

  std::filesystem::path bundleDir() const { return temp.path() / "Portico.app"; }
  // The "file:" address of `name` in the bundle's www folder: a page of the application's own.
  std::string bundlePage(std::string_view name) const {
    return "file://" + (bundleDir() / "www").string() + "/" + std::string(name);
  }

  void writeText(const std::string& relative, std::string_view text) {
    std::filesystem::path path = bundleDir() / relative;
    std::filesystem::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  // Writes the settings file "Portico.plist".
  void writeSettings(const base::Value& settings) {
    ASSERT_TRUE(platform::PropertyList::writeFile(bundleDir() / "Portico.plist", settings,
                                                  platform::PropertyListFormat::XML)
                    .ok());
  }

  bool logged(std::string_view line) const {
    for (const auto& l : logLines) {
      if (l == line) return true;
    }
    return false;
  }

  static constexpr std::string_view kInfoPlist =
      R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.portico.test</string>
</dict></plist>
)";

  portico::testing::TempDir temp;
  std::vector<std::string> logLines;
  std::vector<std::shared_ptr<platform::FakeWebView>> webViews;
  std::shared_ptr<platform::Application> application;
  platform::FakeURLOpener* desktop = nullptr;  // owned by the installed router
  std::vector<std::string> peerOpened;
  // Replaces the test platform's URL loader when set before installPlatform().
  std::shared_ptr<platform::net::URLLoader> urlLoader;
};

}  // namespace portico::container::testing
