#include "http/WireHTTPContext.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "http/WireErrors.h"
#include "http/WireHTTPRequest.h"
#include "platform/runloop/fake/FakeRunLoop.h"
#include "platform/ui/Application.h"
#include "tests/http/WireHTTPRequestFixture.h"
#include "tests/support/Assertions.h"
#include "tests/support/Processes.h"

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
  EXPECT_EQ(other->streamConnections()->parkedCount(), 1u);
  EXPECT_EQ(context_->streamConnections()->parkedCount(), 1u);

  // The other context goes with its last request: its thread stops and its idle connection closes.
  std::weak_ptr<WireHTTPContext> gone = other;
  std::weak_ptr<platform::net::HTTPConnectionPool> otherConnections = other->streamConnections();
  inOther.reset();
  other.reset();
  ASSERT_TRUE(spinUntil([&] { return gone.expired(); }));
  EXPECT_TRUE(otherConnections.expired());
  EXPECT_TRUE(spinUntil([&] { return networkThreadCount() == threadsBefore + 1; }));
  EXPECT_EQ(context_->streamConnections()->parkedCount(), 1u);
}

TEST_F(WireHTTPRequestTest, ContextsEndingWithParkedConnectionsCloseThemAndTouchNothingAfter) {
  // Made and dropped on the main thread and on others, each with a kept-alive connection left in
  // its pool (and a session cookie): a context that ends closes its own connections and leaves
  // nothing behind that could reach it later.
  LoopbackHttpServer server;
  server.route("/c", cookieResponse());
  const int descriptors = testing::openFileDescriptorCount();
  const int threads = networkThreadCount();
  auto useOnce = [&](bool synchronous) {
    auto context = WireHTTPContext::create(context_->services());
    auto r = WireHTTPRequest::requestWithURL(platform::net::URL::parse(server.url("/c")), context);
    bool ok = false;
    if (synchronous) {
      r->startSynchronous();  // on a thread without a loop: waits for the network thread
      ok = !r->error();
    } else {
      ok = runToEnd(r);
    }
    EXPECT_TRUE(ok && r->responseStatusCode() == 200);
    EXPECT_EQ(context->streamConnections()->parkedCount(), 1u);
  };
  for (int i = 0; i < 50; ++i) useOnce(false);
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 5; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) useOnce(true);
      ++finished;
    });
  }
  // The synchronous requests' callbacks come to the main thread, and with them the last
  // references of their contexts.
  ASSERT_TRUE(spinUntil([&] { return finished == 5; }, 120));
  for (auto& w : workers) w.join();
  EXPECT_EQ(server.acceptedConnections(), 100);
  // Every client end is closed (the server keeps its own until it goes); every network thread
  // ends.
  EXPECT_TRUE(
      spinUntil([&] { return testing::openFileDescriptorCount() == descriptors + 100; }, 30))
      << testing::openFileDescriptorCount() << " descriptors open, " << descriptors << " before";
  EXPECT_TRUE(spinUntil([&] { return networkThreadCount() == threads; }, 30));
}

TEST_F(WireHTTPRequestTest, AProcessEndingWithAContextInstalledEndsCleanly) {
  // An application leaves its context installed until the process ends: the context then goes
  // during the process's own clean-up, with a kept-alive connection in its pool. Run in a child
  // process of this test program that ends with exit().
  static constexpr const char* kChild = "PORTICO_HTTP_CONTEXT_EXIT_CHILD";
  if (std::getenv(kChild)) {
    auto* server = new LoopbackHttpServer();  // left running for the exit
    server->route("/c", cookieResponse());
    auto r = request(server->url("/c"));
    bool ok = runToEnd(r) && r->responseStatusCode() == 200;
    r.reset();
    context_.reset();  // the installed one is now the only reference
    std::exit(ok ? 0 : 3);
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> environment = {std::string(kChild) + "=1",
                                          // Leaks are not what this child looks for.
                                          "ASAN_OPTIONS=detect_leaks=0"};
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("ASAN_OPTIONS=", 0) != 0) environment.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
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
