#include "http/WireHTTPContext.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

#include "http/WireErrors.h"
#include "http/WireHTTPRequest.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/Application.h"
#include "tests/http/WireHTTPRequestFixture.h"
#include "tests/support/Assertions.h"

namespace portico::http {
namespace {

using testing::LoopbackHttpServer;
using testing::ScriptedResponse;

// The number of this process's threads named like the engine's network thread.
int networkThreadCount() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "WireHTTPRequest") ++count;
  }
  closedir(tasks);
  return count;
}

ScriptedResponse cookieResponse() {
  ScriptedResponse r = ScriptedResponse::ok("c");
  r.headers = {{"Set-Cookie", "s=1; Path=/"}};
  return r;
}

// Each of these two tests starts with the empty engine state of its own fixture and leaves a
// kept-alive connection and a session cookie behind; whichever runs second sees none of the
// other's.
TEST_F(WireHTTPRequestTest, FirstOfTwoFixturesStartsEmptyAndLeavesState) {
  EXPECT_EQ(WireHTTPRequest::persistentConnectionCount(), 0u);
  EXPECT_TRUE(WireHTTPRequest::sessionCookies().empty());
  LoopbackHttpServer server;
  server.route("/c", cookieResponse());
  ASSERT_TRUE(runToEnd(request(server.url("/c"))));
  EXPECT_EQ(WireHTTPRequest::persistentConnectionCount(), 1u);
  EXPECT_EQ(WireHTTPRequest::sessionCookies().size(), 1u);
}

TEST_F(WireHTTPRequestTest, SecondOfTwoFixturesStartsEmptyAndLeavesState) {
  EXPECT_EQ(WireHTTPRequest::persistentConnectionCount(), 0u);
  EXPECT_TRUE(WireHTTPRequest::sessionCookies().empty());
  EXPECT_EQ(WireHTTPRequest::defaultTimeOutSeconds(), 10.0);
  WireHTTPRequest::setDefaultTimeOutSeconds(3);  // left changed on purpose
  LoopbackHttpServer server;
  server.route("/c", cookieResponse());
  ASSERT_TRUE(runToEnd(request(server.url("/c"))));
  EXPECT_EQ(WireHTTPRequest::persistentConnectionCount(), 1u);
  EXPECT_EQ(WireHTTPRequest::sessionCookies().size(), 1u);
}

TEST_F(WireHTTPRequestTest, ContextsSideBySideKeepTheirOwnPoolCookiesAndThread) {
  LoopbackHttpServer server;
  server.route("/c", cookieResponse());
  int threadsBefore = networkThreadCount();
  const size_t parked = platform::net::parkedHTTPConnectionCount();

  auto other = WireHTTPContext::create(context_->services());
  other->setDefaultTimeOutSeconds(42);
  auto inOther =
      WireHTTPRequest::requestWithURL(platform::net::URL::parse(server.url("/c")), other);
  EXPECT_EQ(inOther->timeOutSeconds(), 42.0);
  ASSERT_TRUE(runToEnd(inOther));
  EXPECT_EQ(other->connectionPool.size(), 1u);
  EXPECT_EQ(other->sessionCookies().size(), 1u);
  // The installed context saw nothing of it.
  EXPECT_EQ(WireHTTPRequest::persistentConnectionCount(), 0u);
  EXPECT_TRUE(WireHTTPRequest::sessionCookies().empty());
  EXPECT_EQ(request(server.url("/c"))->timeOutSeconds(), 10.0);

  // A request of the installed context opens a connection of its own.
  ASSERT_TRUE(runToEnd(request(server.url("/c"))));
  EXPECT_EQ(server.acceptedConnections(), 2);
  EXPECT_EQ(WireHTTPRequest::persistentConnectionCount(), 1u);
  EXPECT_EQ(networkThreadCount(), threadsBefore + 2);
  EXPECT_EQ(platform::net::parkedHTTPConnectionCount(), parked + 2);

  // The other context goes with its last request: its thread stops and its idle connection closes.
  std::weak_ptr<WireHTTPContext> gone = other;
  inOther.reset();
  other.reset();
  ASSERT_TRUE(spinUntil([&] { return gone.expired(); }));
  EXPECT_TRUE(spinUntil([&] { return networkThreadCount() == threadsBefore + 1; }));
  EXPECT_EQ(platform::net::parkedHTTPConnectionCount(), parked + 1);
}

// --- Body files that cannot be written or read fail the request before any traffic. ---

TEST_F(WireHTTPRequestTest, BodyFileFailuresFailTheRequestWithCodeEight) {
  LoopbackHttpServer server;
  server.route("/b", ScriptedResponse::ok("b"));
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(WireHTTPRequest&)> setUp;
    std::string path;
  };
  const std::string unwritable = (dir / "missing-folder" / "body").string();
  const std::string unreadable = (dir / "no-such-file").string();
  std::vector<Case> cases = {
      {"body file cannot be created",
       [&](WireHTTPRequest& r) {
         r.setShouldStreamPostDataFromDisk(true);
         r.setPostBodyFilePath(unwritable);
         r.appendPostData(base::Bytes{'x'});
       },
       unwritable},
      {"appended file cannot be read (in memory)",
       [&](WireHTTPRequest& r) { r.appendPostDataFromFile(unreadable); }, unreadable},
      {"appended file cannot be read (from disk)",
       [&](WireHTTPRequest& r) {
         r.setShouldStreamPostDataFromDisk(true);
         r.appendPostDataFromFile(unreadable);
       },
       unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request(server.url("/b"));
    c.setUp(*r);
    ASSERT_TRUE(runToEnd(r));
    ASSERT_TRUE(r->error());
    EXPECT_EQ(r->error()->code(), kFileManagementError);
    EXPECT_NE(r->error()->localizedDescription().find(c.path), std::string::npos)
        << r->error()->localizedDescription();
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace portico::http

namespace portico::http {
namespace {

// --- The network activity indicator, on the virtual clock of a fake main loop. ---

class WireHTTPContextIndicatorTest : public testing::PlatformFixture {
 protected:
  WireHTTPContextIndicatorTest() {
    context_ = WireHTTPContext::create(WireHTTPContext::servicesFrom(platform()));
  }
  bool shown() { return platform().application->isNetworkActivityIndicatorVisible(); }

  std::shared_ptr<WireHTTPContext> context_;
};

TEST_F(WireHTTPContextIndicatorTest, FollowsTheRunningRequestsAndHidesHalfASecondAfterTheLast) {
  using std::chrono::milliseconds;
  EXPECT_FALSE(shown());
  context_->readStreamScheduled();
  EXPECT_TRUE(shown());
  context_->readStreamUnscheduled();
  loop().advance(milliseconds(400));
  EXPECT_TRUE(shown());
  // A request that starts within the half second keeps it on past the first hide's time.
  context_->readStreamScheduled();
  loop().advance(milliseconds(200));
  EXPECT_TRUE(shown());
  context_->readStreamScheduled();
  context_->readStreamUnscheduled();
  loop().advance(milliseconds(600));
  EXPECT_TRUE(shown());
  context_->readStreamUnscheduled();
  loop().advance(milliseconds(490));
  EXPECT_TRUE(shown());
  loop().advance(milliseconds(20));
  EXPECT_FALSE(shown());

  // Without the flag the count moves and the indicator stays as it is.
  context_->setShouldUpdateNetworkActivityIndicator(false);
  context_->readStreamScheduled();
  EXPECT_FALSE(shown());
  EXPECT_EQ(context_->runningRequestCount, 1);
  context_->showNetworkActivityIndicator();
  context_->readStreamUnscheduled();
  loop().advance(milliseconds(600));
  EXPECT_TRUE(shown());
  context_->hideNetworkActivityIndicatorIfNeeeded();
  EXPECT_FALSE(shown());

  // A context that goes while a hide is pending hides nothing later.
  context_->setShouldUpdateNetworkActivityIndicator(true);
  context_->readStreamScheduled();
  context_->readStreamUnscheduled();
  context_.reset();
  loop().advance(milliseconds(600));
  EXPECT_TRUE(shown());
}

TEST_F(WireHTTPContextIndicatorTest, MultitaskingNeedsTheDeviceAndNoCacheIsSetByDefault) {
  EXPECT_TRUE(context_->isMultitaskingSupported());
  WireHTTPContext::Services services = context_->services();
  services.deviceProfile = nullptr;
  services.application = nullptr;
  auto bare = WireHTTPContext::create(services);
  EXPECT_FALSE(bare->isMultitaskingSupported());
  bare->readStreamScheduled();  // no application: nothing to show, the count still moves
  EXPECT_EQ(bare->runningRequestCount, 1);
  EXPECT_EQ(context_->defaultCache(), nullptr);
}

}  // namespace
}  // namespace portico::http
