/*
 * Installs an application in the router whose handler splits each opened URL's query and appends
 * the result to requests_. Values stay as they came, without percent-decoding. answer() takes the
 * appId from the newest request to form the callback scheme, so a test lets the application send
 * its request first.
 */
#include "tests/support/FakeOperatorClientApp.h"

namespace portico::testing {

namespace {
constexpr const char* kBundleId = "com.operator.accountclient";
}

FakeOperatorClientApp::FakeOperatorClientApp(std::shared_ptr<platform::AppRouter> router)
    : router_(std::move(router)) {
  platform::InstalledApp app;
  app.bundleIdentifier = kBundleId;
  app.urlSchemes = {"OpAccountClient"};
  app.openURL = [this](const std::string& url, const std::string&) {
    Request request{url, {}};
    size_t q = url.find('?');
    std::string query = q == std::string::npos ? std::string() : url.substr(q + 1);
    size_t start = 0;
    while (start < query.size()) {
      size_t amp = query.find('&', start);
      std::string piece = query.substr(start, amp == std::string::npos ? amp : amp - start);
      size_t eq = piece.find('=');
      if (eq != std::string::npos) request.query[piece.substr(0, eq)] = piece.substr(eq + 1);
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    requests_.push_back(std::move(request));
  };
  router_->installApp(std::move(app));
}

// The installed handler captures `this`, so it must leave the router before requests_ is
// destroyed.
FakeOperatorClientApp::~FakeOperatorClientApp() { router_->removeApp(kBundleId); }

void FakeOperatorClientApp::answer(const std::string& record) {
  std::string appId = requests_.empty() ? std::string() : requests_.back().query["appId"];
  router_->deliverIncomingURL("opAccount" + appId + "://?" + record, kBundleId);
}

}  // namespace portico::testing
