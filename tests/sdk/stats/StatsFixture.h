#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Log.h"
#include "platform/device/DeviceProfile.h"
#include "platform/ipc/Pasteboard.h"
#include "platform/net/Reachability.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/net/fake/FakeWiFiNetwork.h"
#include "platform/runloop/fake/FakeClock.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/Sandbox.h"
#include "platform/storage/UserDefaults.h"
#include "sdk/stats/TallyContext.h"
#include "tests/support/Assertions.h"
#include "tests/support/LoopbackStatsServer.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"

namespace portico::sdk::stats {

// 2026-03-10 12:00:00 UTC, a Tuesday noon.
inline constexpr int64_t kNoon = 1773144000;

// A statistics SDK on fakes: a virtual wall clock at kNoon (UTC), scripted reachability (Wi-Fi
// by default) and Wi-Fi interface, real user defaults, pasteboards and SQLite store in temporary
// folders, the real URL loader and a loopback statistics server that the settings point at.
class StatsFixture : public testing::PlatformFixture {
 protected:
  StatsFixture() {
    clock_ = std::make_shared<platform::FakeClock>();
    clock_->setUnixSeconds(kNoon);
    reachability_ = std::make_shared<platform::net::FakeReachabilityProvider>();
    wifi_ = std::make_shared<platform::net::FakeWiFiNetwork>();
    device_ = std::make_shared<platform::DeviceProfile>("com.portico.demo");
    auto pasteboards = platform::PasteboardServer::create(pasteboardFolder_.path());
    pasteboards_ = *pasteboards;
    base::log("");  // the log prefix is made before a test changes anything
    setInfo(base::Dictionary::make({{"CFBundleIdentifier", base::Value("com.portico.demo")},
                                    {"CFBundleShortVersionString", base::Value("2.5")}}));
  }

  ~StatsFixture() override {
    context_.reset();
    base::setLogSink({});
  }

  // Replaces the bundle's Info.plist dictionary.
  void setInfo(base::DictionaryRef info) {
    bundle_ = std::make_shared<platform::Bundle>(bundleFolder_.path(), std::move(info));
  }

  platform::UserDefaults& defaults() {
    if (!defaults_) {
      defaults_ = std::make_shared<platform::UserDefaults>(
          home() / "Library/Preferences/com.portico.demo.plist");
    }
    return *defaults_;
  }

  TallyServices services() {
    TallyServices s;
    s.mainRunLoop = platform().mainRunLoop;
    s.notificationCenter = platform().notificationCenter;
    s.sandbox = std::make_shared<platform::Sandbox>(home());
    s.bundle = bundle_;
    defaults();
    s.userDefaults = defaults_;
    s.pasteboards = pasteboards_;
    s.deviceProfile = device_;
    s.urlLoader = loader();
    s.reachability = reachability_;
    s.wifi = wifi_;
    s.clock = clock_;
    return s;
  }

  std::shared_ptr<platform::net::URLLoader> loader() {
    if (!loader_) loader_ = platform::net::CurlURLLoader::create();
    return loader_;
  }

  // A fresh SDK (the previous one is destroyed first, as a new launch would find it) reporting to
  // the loopback server with its key.
  TallyContext& start(bool debug = true) {
    context_.reset();
    defaults_.reset();  // a new process reads the defaults file again
    TallyRegistrations registrations;
    registrations.reportURL = server_.url();
    context_ = std::make_unique<TallyContext>(services(), registrations);
    context_->config().setDebugEnable(debug);
    return *context_;
  }

  TallyContext& context() { return *context_; }

  // Collects log lines (without prefixes) from now on.
  void captureLog() {
    base::setLogSink([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      log_.emplace_back(line);
    });
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMutex_);
    return log_;
  }
  bool logged(std::string_view text) {
    for (const auto& line : logLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Reachability of the internet: Wi-Fi, cellular, none.
  void onWiFi() { reachability_->setDefaultFlags(platform::net::kReachabilityFlagsReachable); }
  void onCellular() {
    reachability_->setDefaultFlags(platform::net::kReachabilityFlagsReachable |
                                   platform::net::kReachabilityFlagsIsWWAN);
  }
  void offline() { reachability_->setDefaultFlags(0); }

  testing::TempDir bundleFolder_;
  testing::TempDir pasteboardFolder_;
  std::shared_ptr<platform::FakeClock> clock_;
  std::shared_ptr<platform::net::FakeReachabilityProvider> reachability_;
  std::shared_ptr<platform::net::FakeWiFiNetwork> wifi_;
  std::shared_ptr<platform::DeviceProfile> device_;
  std::shared_ptr<platform::PasteboardServer> pasteboards_;
  std::shared_ptr<platform::Bundle> bundle_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<platform::net::URLLoader> loader_;
  testing::LoopbackStatsServer server_;
  std::unique_ptr<TallyContext> context_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

}  // namespace portico::sdk::stats
