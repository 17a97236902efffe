#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/Value.h"
#include "http/WireErrors.h"
#include "http/WireHTTPContext.h"
#include "http/WireHTTPRequest.h"
#include "platform/Platform.h"
#include "platform/net/CookieStorage.h"
#include "platform/net/fake/FakeProxySettings.h"
#include "platform/runloop/glib/GlibRunLoop.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/TempDir.h"

namespace portico::http {

// The Authorization header value of Basic credentials `user`:`password`.
inline std::string basicValue(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  return "Basic " + base::base64Encode(base::Bytes(plain.begin(), plain.end()));
}

// A response body as text; "<none>" when there is no body.
inline std::string bodyText(const std::optional<base::Bytes>& body) {
  return body ? std::string(body->begin(), body->end()) : std::string("<none>");
}

// The test platform over a GLib main run loop on the test thread (the engine's network thread
// posts to it) and an engine context of the test's own; runs requests to their end with a time
// limit.
class WireHTTPRequestTest : public testing::PlatformFixture {
 protected:
  WireHTTPRequestTest() : WireHTTPRequestTest(mainLoopForTest()) {}
  ~WireHTTPRequestTest() override {
    // Let callbacks already queued for the main thread run before the loop goes.
    mainLoop_->runUntil([] { return false; }, platform::seconds(0.05));
    WireHTTPContext::install(std::move(previousContext_));
    context_.reset();
  }

  static std::shared_ptr<WireHTTPRequest> request(const std::string& url) {
    return WireHTTPRequest::requestWithURL(platform::net::URL::parse(url));
  }

  // Starts `r` asynchronously and spins the main loop until it has finished or failed and its
  // callbacks have been delivered.
  bool runToEnd(const std::shared_ptr<WireHTTPRequest>& r, double limit = 60) {
    bool done = false;
    r->setCompletionBlock([&done] { done = true; });
    r->setFailedBlock([&done] { done = true; });
    r->startAsynchronous();
    return mainLoop_->runUntil([&] { return done; }, platform::seconds(limit));
  }

  // Spins the main loop until `predicate` holds, checking it every few milliseconds (for states
  // that change on other threads without a main-loop callback); false after `limit` seconds.
  bool spinUntil(const std::function<bool()>& predicate, double limit = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > end) return false;
      mainLoop_->runUntil(predicate, platform::seconds(0.01));
    }
    return true;
  }

  // Spins the main loop for a short while (to see that nothing more arrives).
  void settle(double s = 0.2) {
    mainLoop_->runUntil([] { return false; }, platform::seconds(s));
  }

 private:
  static std::shared_ptr<platform::GlibRunLoop> mainLoopForTest() {
    return std::shared_ptr<platform::GlibRunLoop>(
        platform::GlibRunLoop::createForMainThread().release());
  }
  explicit WireHTTPRequestTest(std::shared_ptr<platform::GlibRunLoop> loop)
      : PlatformFixture(loop), mainLoop_(std::move(loop)) {
    WireHTTPContext::Services services = WireHTTPContext::servicesFrom(platform());
    // Hermetic: no system proxy settings (a test that wants some sets a fake).
    services.proxySettings = std::make_shared<platform::net::FakeProxySettings>();
    context_ = WireHTTPContext::create(services);
    previousContext_ = WireHTTPContext::install(context_);
  }

 protected:
  std::shared_ptr<platform::GlibRunLoop> mainLoop_;
  std::shared_ptr<WireHTTPContext> context_;
  std::shared_ptr<WireHTTPContext> previousContext_;
};

}  // namespace portico::http
