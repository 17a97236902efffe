#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/UsageAgent.h"
#include "base/Log.h"
#include "platform/device/DeviceProfile.h"
#include "platform/net/fake/FakeWiFiNetwork.h"
#include "platform/runloop/fake/FakeClock.h"
#include "platform/storage/Bundle.h"
#include "platform/storage/UserDefaults.h"
#include "platform/ui/Application.h"
#include "tests/support/LoopbackUsageServer.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"

namespace portico::analytics {

// 2026-03-10 12:00:00 UTC.
inline constexpr int64_t kNoon = 1773144000;
inline constexpr const char* kAppKey = "0123456789abcdef0123456789ABCDEF";

// An agent on the test platform: a virtual wall clock at kNoon (local time = UTC), a scripted
// Wi-Fi interface, the default phone profile, real user defaults, keychain and pasteboards in
// temporary folders, the real URL loader and a loopback analytics server.
class UsageFixture : public testing::PlatformFixture {
 protected:
  UsageFixture() {
    clock_ = std::make_shared<platform::FakeClock>();
    clock_->setUnixSeconds(kNoon);
    wifi_ = std::make_shared<platform::net::FakeWiFiNetwork>();
    wifi_->setInterface(2, platform::net::LinkAddressLookup{});
    wifi_->setHasIPv4Address(true);
    device_ = std::make_shared<platform::DeviceProfile>("com.portico.demo");
    bundle_ = std::make_shared<platform::Bundle>(
        bundleFolder_.path(),
        base::Dictionary::make({{"CFBundleIdentifier", base::Value("com.portico.demo")},
                                {"CFBundleShortVersionString", base::Value("2.5")}}));
    base::log("");
  }

  ~UsageFixture() override {
    agent_.reset();
    base::setLogSink({});
  }

  UsageServices services() {
    UsageServices s;
    s.mainRunLoop = platform().mainRunLoop;
    s.notificationCenter = platform().notificationCenter;
    s.sandbox = platform().sandbox;
    s.bundle = bundle_;
    s.userDefaults = platform().userDefaults;
    s.keychain = platform().keychain;
    s.pasteboards = platform().pasteboards;
    s.deviceProfile = device_;
    s.telephony = telephony_;
    s.urlLoader = platform().urlLoader;
    s.wifi = wifi_;
    s.clock = clock_;
    s.appRouter = platform().appRouter;
    s.application = platform().application;
    return s;
  }

  // A new agent (not started).
  UsageAgent& make() {
    agent_.reset();
    agent_ = std::make_unique<UsageAgent>(services());
    return *agent_;
  }

  // A new agent started against the loopback server, idle once its start-up task is done.
  UsageAgent& start(int32_t policy = 0) {
    UsageAgent& agent = make();
    agent.startWithAppKey(kAppKey, policy, server_.baseURL());
    agent.waitUntilIdle();
    return agent;
  }

  UsageAgent& agent() { return *agent_; }
  platform::UserDefaults& defaults() { return *platform().userDefaults; }

  // The archive under `key` holds this many records.
  size_t archived(const std::string& key) {
    if (key == "eventArray") return agent_->getArchiveEvent().size();
    if (key == "tagArray") return agent_->getArchiveTag().size();
    if (key == "activityLog") return agent_->getArchiveActivityLog().size();
    if (key == "errorLog") return agent_->getArchiveErrorLog().size();
    return agent_->getArchiveClientData().size();
  }

  void resign() {
    platform().notificationCenter->post(platform::kApplicationWillResignActiveNotification);
    agent_->waitUntilIdle();
  }
  void activate() {
    platform().notificationCenter->post(platform::kApplicationWillEnterForegroundNotification);
    agent_->waitUntilIdle();
  }

  void captureLog() {
    base::setLogSink([this](std::string_view line) {
      std::lock_guard lock(logMutex_);
      log_.emplace_back(line);
    });
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(logMutex_);
    for (const auto& line : log_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // A server that is down: nothing listens on its port.
  std::string closedBaseURL() {
    return "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()) + "/index.php?";
  }

  testing::TempDir bundleFolder_;
  std::shared_ptr<platform::FakeClock> clock_;
  std::shared_ptr<platform::net::FakeWiFiNetwork> wifi_;
  std::shared_ptr<platform::DeviceProfile> device_;
  std::shared_ptr<platform::Telephony> telephony_;  // none: the profile's carrier only
  std::shared_ptr<platform::Bundle> bundle_;
  testing::LoopbackUsageServer server_;
  std::unique_ptr<UsageAgent> agent_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

}  // namespace portico::analytics
