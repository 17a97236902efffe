#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/net/URLLoader.h"
#include "platform/net/curl/CurlURLLoader.h"
#include "platform/net/fake/FakeReachabilityProvider.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "tests/support/LoopbackOperatorPlatform.h"
#include "tests/support/PlatformFixture.h"

namespace portico::sdk::account {

inline constexpr const char* kAppKey = "1234567890";
inline constexpr const char* kAppSecret = "Qm7rTz2wLp9vXc4kHn8dBs3fGy6jRa1e";

// The account SDK against the operator's platform on loopback, with the real URL loader and
// scripted reachability (everything reachable through Wi-Fi).
class AccountFixture : public testing::PlatformFixture {
 protected:
  AccountFixture() {
    // The loopback platform answers in real time; let the loop wait for it before the virtual
    // clock jumps ahead.
    loop().setIdleRealWait(std::chrono::seconds(1));
    reachability_ = std::make_shared<platform::net::FakeReachabilityProvider>();
    reachability_->setDefaultFlags(platform::net::kReachabilityFlagsReachable);
    loader_ = platform::net::CurlURLLoader::create();
  }

  void setNoNetwork() { reachability_->setDefaultFlags(0); }

  testing::LoopbackOperatorPlatform operator_{kAppKey, kAppSecret};
  std::shared_ptr<platform::net::FakeReachabilityProvider> reachability_;
  std::shared_ptr<platform::net::URLLoader> loader_;
};

}  // namespace portico::sdk::account
